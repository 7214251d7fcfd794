// The test programs end as plexa_ui does: detached workers (image loads, feeds, chat) may still be
// inside libcurl or OpenSSL, and exit() would tear those libraries down under them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would have run at exit.
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 1;
#endif
  std::_Exit(status);
}
