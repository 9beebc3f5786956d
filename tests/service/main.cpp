/*
 * Runs the service tests in one process. wxWidgets and curl are set up first; googletest then
 * starts the reference service, points the client at it through environment variables, runs the
 * tests and stops it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <curl/curl.h>
#include <wx/init.h>

#include "ServiceFixture.h"

namespace {

// One reference service and one set of proxies for the whole run.
class ServiceEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    std::string error;
    if (!TestService::Get().Start(&error))
      FAIL() << error;
    const TestService& service = TestService::Get();
    // The final 1 replaces a value inherited from the caller's shell.
    setenv("SORVANEVPN_API_URL", service.apiUrl.c_str(), 1);
    setenv("SORVANEVPN_SSO_URL", service.ssoUrl.c_str(), 1);
    setenv("SORVANEVPN_TEST_URL", service.testUrl.c_str(), 1);
    setenv("SORVANEVPN_WEB_URL", service.webUrl.c_str(), 1);
    setenv("SORVANEVPN_CA_FILE", service.caFile.c_str(), 1);
  }
  void TearDown() override { TestService::Get().Stop(); }
};

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxInitializer initializer;
  if (!initializer.IsOk())
    return 2;
  // Done while there is still one thread, before tests start others that transfer.
  curl_global_init(CURL_GLOBAL_ALL);
  ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);
  int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}
