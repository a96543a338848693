// A network scanner that never answers: SANE's net backend pointed at a
// local port that takes connections and stays silent. Listing must come back
// with the local devices in bounded time, whatever the network does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/twain/TwainContainer.h"
#include "platform/twain/sane/SaneLog.h"
#include "platform/twain/sane/SaneSources.h"
#include "tests/VLTestSupport.h"

namespace {

TEST(SaneNetworkTest, SilentNetworkScannerDoesNotHoldUpTheList) {
  // saned's port on the loopback, listening and never answering.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6566);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
    ::close(listener);
    GTEST_SKIP() << "saned's port is taken on this machine";
  }
  vltest::ScratchDir config;
  std::ofstream(config.File("dll.conf")) << "test\nnet\n";
  std::ofstream(config.File("net.conf")) << "connect_timeout = 120\n127.0.0.1\n";
  std::ofstream(config.File("test.conf")) << "number_of_devices 1\n";
  ::setenv("SANE_CONFIG_DIR", config.Path().c_str(), 1);

  TVLSaneSources sources(std::chrono::milliseconds(300));
  TW_IDENTITY app{};
  app.Id = 3;
  TW_IDENTITY id{};
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_EQ(VLTwainGetString(id.ProductName), "Noname frontend-tester") << "the local device";
  EXPECT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_ENDOFLIST);
  EXPECT_NE(VLSaneLastLogLine().find("did not answer in time"), std::string::npos) << VLSaneLastLogLine();

  // While the network backend still waits, a new listing gives the devices listed before.
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_EQ(VLTwainGetString(id.ProductName), "Noname frontend-tester");
  ::close(listener);  // the worker's connection ends, and with it the listing
}

}  // namespace
