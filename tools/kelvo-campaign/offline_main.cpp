// kelvosync as its offline build (no server, no S3: each download is saved to a file before
// the sensor is cleared), for the campaign's scenarios of that build. Everything else is the
// shipped program.
#include "app/program_main.h"
#include "app/program_setup.h"
#include "core/build_config.h"

int main(int argc, char** argv) {
    kelvo::BuildConfig config = kelvo::shipped_buildconfig();
    config.disablenetwork = true;
    kelvo::set_buildconfig(config.derived());
    return kelvo::kelvosync_main(argc, argv, kelvo::program_workers);
}
