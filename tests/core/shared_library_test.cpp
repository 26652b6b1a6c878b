/*
 * Loads a small library built for these tests and looks up functions in it by name. The cases
 * cover a function that exists, one that does not and a library that does not, and both kinds of
 * failure must say what was missing.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The peer library built beside the tests, found under the platform's file name for it.
fs::path peer_path() {
    // The bare name is given here, and file_name turns it into what the platform calls such a
    // file.
    return fs::path(SHARED_LIBRARY_PEER_DIR) / SharedLibrary::file_name("shared_library_peer");
}

TEST(SharedLibraryTest, CallsAnExportedFunctionFoundByThePlatformsFileName) {
    const SharedLibrary library(peer_path());
    int (*twice)(int) = nullptr;
    // bind fills the pointer it is given, whose type supplies the signature for the call.
    library.bind(twice, "kelvo_peer_twice");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice(21), 42);
}

TEST(SharedLibraryTest, AMissingFunctionIsNullOrAnErrorNamingIt) {
    const SharedLibrary library(peer_path());
    // symbol reports an absent name with null, while bind throws, so only callers of symbol have
    // to check.
    EXPECT_EQ(library.symbol("kelvo_peer_absent"), nullptr);
    void (*absent)() = nullptr;
    try {
        library.bind(absent, "kelvo_peer_absent");
        FAIL() << "bound a function the library lacks";
    } catch (const SharedLibraryError& error) {
        EXPECT_NE(std::string(error.what()).find("kelvo_peer_absent"), std::string::npos);
    }
    // A failed bind leaves the pointer as it was.
    EXPECT_EQ(absent, nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryIsAnErrorNamingThePath) {
    const fs::path missing = fs::path(SHARED_LIBRARY_PEER_DIR) / "no-such-library";
    try {
        SharedLibrary library(missing);
        FAIL() << "loaded a library that does not exist";
    } catch (const SharedLibraryError& error) {
        EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvo
