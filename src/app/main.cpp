// kelvosync: start-up of the application, in the order the program has always followed.
#include "app/program_main.h"
#include "app/program_setup.h"

int main(int argc, char** argv) {
    return kelvo::kelvosync_main(argc, argv, kelvo::program_workers);
}
