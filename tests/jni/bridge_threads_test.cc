// The library's threading as the GUI uses it: launchCV runs a whole connection on one thread while
// another polls the state and the counters and reads the session's facts, and then ends the
// connection with disconnectCV. The suite also runs under ThreadSanitizer (scripts/build.sh tsan).
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/client/ppp_backend.h"
#include "tests/jni/fake_jvm.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

// Builds each export's JNI name by pasting the Java class prefix before the name, with JNIEnv* and
// jobject first. __VA_OPT__ adds the comma only when there are more parameters, so CV_JNI(void,
// disconnectCV) declares a two-parameter function.
#define CV_JNI(ret, name, ...) ret Java_com_quenzor_CorvantisControl_##name(JNIEnv*, jobject __VA_OPT__(, ) __VA_ARGS__)
extern "C" {
// Declared with C linkage so that the tests call the library's exports directly, as the JVM would.
CV_JNI(jint, registerCVControlClass, jobject);
CV_JNI(void, setUsername, jstring);
CV_JNI(void, setDomain, jstring);
CV_JNI(void, setPassword, jbyteArray);
CV_JNI(void, setDestination, jstring);
CV_JNI(jint, launchCV, jstring);
CV_JNI(void, disconnectCV);
CV_JNI(jint, getCorvantisState);
CV_JNI(jboolean, isConnected);
CV_JNI(jstring, getTxBytes);
CV_JNI(jstring, getRxBytes);
CV_JNI(jstring, getRoutes);
CV_JNI(jstring, getClientIPv6Addr);
CV_JNI(jstring, getAuthMessage);
CV_JNI(jboolean, isNoProfileCreate);
CV_JNI(jint, getPwdExpDays);
CV_JNI(void, setMtuPref, jint);
CV_JNI(jint, getMtuPref);
}

namespace {

using cvtest::Exchange;
using cvtest::FakeJvm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSwapCookie = "dG9rZW4xMjM=";  // Base64 of "token123"
// The payload seeds, one for each direction, are shared by the fake pppd's plan and the tunnel's
// plan, so both sides produce and expect the same 4000 bytes.
constexpr uint64_t kUpSeed = 7101, kDownSeed = 7102;
constexpr size_t kBytesEachWay = 4000;

class BridgeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    sbin_ = std::make_unique<ShadowDir>("/usr/sbin", std::vector<std::string>{"pppd"});
    // addLink points the pppd entry at the built fake pppd program.
    ASSERT_TRUE(sbin_->ok() && sbin_->addLink("pppd", CV_FAKE_PPPD));
    // The stand-in pppd carries the link: a kernel without PPP would otherwise get the built-in engine.
    gPppChoice = PppChoice::Pppd;
    std::filesystem::create_directories("/etc/ppp/peers");
    std::ofstream("/etc/ppp/peers/sslvpn") << "ipparam corvantis\n";
    cvtest::trustTestCa();
    // The fake pppd reads its plan from this path; each test writes the plan with pppdPlan before
    // launching.
    setenv("CV_FAKE_PPPD_PLAN", plan_.c_str(), 1);

    // The FakeJvm lives for the whole process, so exits and calls recorded by earlier tests are
    // cleared here.
    jvm_.forgetCalls();
    // JNI_OnLoad must report JNI version 1.2 before any export is called.
    ASSERT_EQ(JNI_OnLoad(jvm_.vm(), nullptr), JNI_VERSION_1_2);
    (void)Java_com_quenzor_CorvantisControl_registerCVControlClass(env(), self(), self());
    Java_com_quenzor_CorvantisControl_setUsername(env(), self(), jvm_.string("alice"));
    Java_com_quenzor_CorvantisControl_setDomain(env(), self(), jvm_.string("LocalDomain"));
    Java_com_quenzor_CorvantisControl_setPassword(env(), self(), jvm_.bytes("secret"));
    Java_com_quenzor_CorvantisControl_setDestination(env(), self(), jvm_.string(appliance_.destination()));
  }

  JNIEnv* env() { return jvm_.env(); }
  jobject self() { return jvm_.control(); }
  // Overwrites the plan file with one line.
  void pppdPlan(const std::string& line) { std::ofstream(plan_) << line << "\n"; }
  // The counters arrive as decimal text; std::stoull throws if the text is not a number, such as
  // the "(null)" that text() returns for a null string.
  size_t counter(jstring text) { return std::stoull(jvm_.text(text)); }

  // launchCV on a thread of its own, as the GUI must call it.
  void launch() {
    // result_ is atomic because the launcher thread writes it while the test thread may read it.
    launcher_ = std::thread([this] {
      result_ = Java_com_quenzor_CorvantisControl_launchCV(env(), self(), jvm_.string("unused"));
    });
  }
  void TearDown() override {
    // A failed assertion can leave the launcher thread running; a std::thread destroyed while
    // still joinable calls std::terminate, so it is joined here.
    if (launcher_.joinable()) launcher_.join();
    gPppChoice = PppChoice::Auto;
  }

  cvtest::HomeDir home_;
  TempDir dir_;
  std::string plan_ = dir_.file("plan");
  std::unique_ptr<ShadowDir> sbin_;
  // The one FakeJvm per process, shared by every test.
  FakeJvm& jvm_ = FakeJvm::process();
  cvtest::TestAppliance appliance_;
  std::thread launcher_;
  // Holds -100 until launchCV returns.
  std::atomic<int> result_{-100};
};

// The appliance answers in this order: the login with its swap cookie, no EPC, the session's
// settings, the tunnel, and a final 200 that serves as the logout.
TEST_F(BridgeThreads, TunnelPolledAndEndedFromAnotherThread) {
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
  appliance_.add(cvtest::epcNotServedReply());
  appliance_.add(Exchange::reply(200, "OK", {},
                                 "SessionId = 42\nRoute = 10.20.0.0/255.255.0.0\nGlobalIPv6Addr = 2001:db8::2\n"
                                 "NoProfileCreate = 1\npppFrameEncoded = 1\n"));
  auto tunnel = std::make_shared<cvtest::TunnelLog>();
  cvtest::TunnelPlan plan;
  // The tunnel request must carry the token from the swap cookie, with escaped framing.
  plan.expectedRequest = cvtest::tunnelRequestText("token123", false, cvtest::Framing::Escaped);
  plan.unitsToClient = {cvtest::payloadBytes(kDownSeed, kBytesEachWay)};
  plan.bytesFromClient = kBytesEachWay;
  appliance_.add(cvtest::tunnelExchange(plan, tunnel));
  appliance_.add(Exchange::reply(200, "OK"));
  pppdPlan("linkup=10.9.0.2 exchange=" + std::to_string(kUpSeed) + ":" + std::to_string(kBytesEachWay) + ":" +
           std::to_string(kDownSeed) + ":" + std::to_string(kBytesEachWay) + " wait");

  launch();
  // The GUI's other thread: state and counters, and the session's facts, while the connection runs.
  bool sawConnecting = false, carried = false;
  const auto deadline = Clock::now() + 120s;
  // Polls every 5 ms for up to 120 s and stops once the library reports a connection and both
  // counters have reached 4000. A state of 2 is what the loop counts as connecting.
  while (!carried && Clock::now() < deadline) {
    const int state = Java_com_quenzor_CorvantisControl_getCorvantisState(env(), self());
    sawConnecting = sawConnecting || state == 2;
    (void)Java_com_quenzor_CorvantisControl_getRoutes(env(), self());
    (void)Java_com_quenzor_CorvantisControl_getClientIPv6Addr(env(), self());
    (void)Java_com_quenzor_CorvantisControl_getAuthMessage(env(), self());
    (void)Java_com_quenzor_CorvantisControl_getPwdExpDays(env(), self());
    // The MTU set from this thread is read back once the loop ends.
    Java_com_quenzor_CorvantisControl_setMtuPref(env(), self(), 1400);
    carried = Java_com_quenzor_CorvantisControl_isConnected(env(), self()) &&
              counter(Java_com_quenzor_CorvantisControl_getTxBytes(env(), self())) >= kBytesEachWay &&
              counter(Java_com_quenzor_CorvantisControl_getRxBytes(env(), self())) >= kBytesEachWay;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(carried) << "the tunnel never carried the payloads both ways";
  EXPECT_TRUE(sawConnecting);
  EXPECT_EQ(Java_com_quenzor_CorvantisControl_getCorvantisState(env(), self()), 1);
  // The session's single route comes back as one line with the prefix 1/.
  EXPECT_EQ(jvm_.text(Java_com_quenzor_CorvantisControl_getRoutes(env(), self())), "1/10.20.0.0/255.255.0.0\n");
  EXPECT_EQ(jvm_.text(Java_com_quenzor_CorvantisControl_getClientIPv6Addr(env(), self())), "2001:db8::2");
  EXPECT_TRUE(Java_com_quenzor_CorvantisControl_isNoProfileCreate(env(), self()));
  EXPECT_EQ(Java_com_quenzor_CorvantisControl_getMtuPref(env(), self()), 1400);

  // Disconnecting from the polling thread makes launchCV return 0 and send one exit with result 0
  // and no reconnect. The state drops to 0, the client closes the tunnel, and a fifth request, the
  // logout, reaches the appliance.
  Java_com_quenzor_CorvantisControl_disconnectCV(env(), self());
  launcher_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(jvm_.exits(), (std::vector<FakeJvm::Exit>{{0, false}}));
  EXPECT_EQ(Java_com_quenzor_CorvantisControl_getCorvantisState(env(), self()), 0);
  EXPECT_TRUE(tunnel->waitFinished(10s));
  EXPECT_TRUE(tunnel->clientClosed());
  EXPECT_TRUE(appliance_.waitForRequests(5)) << "no logout";
}

TEST_F(BridgeThreads, LoginEndedFromAnotherThread) {
  Exchange login = Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie});
  // The delay holds the launcher inside the login request, so the disconnect has to end a login
  // that is still waiting.
  login.delay = 120s;
  appliance_.add(login);
  // The plan is written even though this connection never gets past the login.
  pppdPlan("exit=0");

  launch();
  const auto deadline = Clock::now() + 60s;
  while (!appliance_.request(0).complete && Clock::now() < deadline) {
    (void)Java_com_quenzor_CorvantisControl_getCorvantisState(env(), self());
    (void)Java_com_quenzor_CorvantisControl_getRoutes(env(), self());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(appliance_.request(0).complete) << "the login request never came";
  EXPECT_EQ(Java_com_quenzor_CorvantisControl_getCorvantisState(env(), self()), 2);

  // Ending it during the login makes launchCV return 1 and send one exit with 1. No other Java
  // method is called, and no request after the login reaches the appliance.
  Java_com_quenzor_CorvantisControl_disconnectCV(env(), self());
  launcher_.join();
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(jvm_.exits(), (std::vector<FakeJvm::Exit>{{1, false}}));
  EXPECT_TRUE(jvm_.otherCalls().empty());
  EXPECT_EQ(appliance_.requests().size(), 1u);
}

}  // namespace
