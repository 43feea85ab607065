// The host-deleted report: the daemon's control listener in this process with real control-app
// connections, and an account client that counts what it is asked to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "DaemonTestSupport.h"
#include "daemon/FakeAccountClient.h"
#include "daemon/KLTDaemonManager.h"
#include "daemon/PWControlAppConnections.h"
#include "daemon/PWControlListener.h"
#include "daemon/PWControlProtocol.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "platform/Executors.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

using test::command;
using test::TestControlApp;
using namespace std::chrono_literals;

TEST(HostDeletedReport, SignsOutForgetsTheCredentialsAndTellsEveryRegisteredApp) {
    ::setenv(ipc::kSocketDirEnvironment, test::makeTempDir("sockets").c_str(), 1);
    setLogSink(LogSink::Memory);
    clearMemoryLog();
    MainLoop loop;
    PWControlListener listener(loop, {});
    ASSERT_TRUE(listener.start());
    std::thread runner([&] { loop.run(); });

    auto client = std::make_shared<test::FakeAccountClient>();
    KLTDaemonManager::Environment environment;
    environment.accountClient = client;
    KLTDaemonManager::setEnvironment(environment);
    auto manager = std::make_shared<KLTDaemonManager>(environment);

    {
        TestControlApp first, second;
        // Served once each, so both are in the table before the report goes out.
        ASSERT_TRUE(first.request(command(14)));
        ASSERT_TRUE(second.request(command(14)));
        ASSERT_EQ(controlAppConnections().fillCount(), 2u);

        loop.post([manager] { manager->reportHostDeleted(); });
        for (TestControlApp* app : {&first, &second}) {
            ASSERT_TRUE(app->waitForMessage(ePWDaemonToControlAppCommandHostDeleted));
            EXPECT_EQ(app->messages().back(), (Dictionary{{"command", Value(uint64_t(7))}}));
        }
    }
    EXPECT_EQ(client->signOuts, 1);
    EXPECT_EQ(client->credentialRemovals, 1);
    EXPECT_TRUE(memoryLogContains("This host has been deleted by request"));

    // Without an account client there is nobody to sign out; the apps are still told.
    auto bare = std::make_shared<KLTDaemonManager>(KLTDaemonManager::Environment{});
    {
        TestControlApp late;
        ASSERT_TRUE(late.request(command(14)));
        loop.post([bare] { bare->reportHostDeleted(); });
        EXPECT_TRUE(late.waitForMessage(ePWDaemonToControlAppCommandHostDeleted));
    }
    // Each connection's end is posted to the loop: all are handled before the loop goes.
    EXPECT_TRUE(test::waitFor([] { return controlAppConnections().liveCount() == 0; }));

    // The listener's end is delivered on the loop: stopped while the loop still runs, its end is
    // handled before the loop stops.
    listener.stop();
    loop.post([&] { loop.stop(); });
    runner.join();
}

}  // namespace
}  // namespace kl
