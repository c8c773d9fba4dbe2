// Where this build keeps the checkout, the service binary and the tests'
// helper programs. The paths are compiled into one file of the support
// library alone, so every other file compiles the same in any checkout and
// the compiler cache serves them all.
#pragma once

namespace tavix::testing {

const char* SourceDir();      // the checkout's root
const char* ServiceBinary();  // the tavix-directory this build made
const char* HelperBinDir();   // the folder of the tests' helper programs

}  // namespace tavix::testing

#define TAVIX_SOURCE_DIR (::tavix::testing::SourceDir())
#define TAVIX_BINARY (::tavix::testing::ServiceBinary())
#define TAVIX_TEST_BIN_DIR (::tavix::testing::HelperBinDir())
