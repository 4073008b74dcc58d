// A player on a private PulseAudio server of the test's own (scripts/pulse-test-server): its
// output switched, the default moved, the sink in use unloaded and the stream moved by the
// desktop's mixer, heard through the sinks' monitors; and the server going away.
#include "KvaSoundSystem.h"
#include "common/MemorySourceIO.h"
#include "common/NumberedWav.h"
#include "common/PulseTestServer.h"
#include "common/RecordingObserver.h"
#include "platform/SoundSystem.h"
#include "support/Log.h"

#include <cstring>

using namespace kva_audioplayer;
using kva_test::FrameNumber;
using kva_test::Peak;
using kva_test::PulseRecorder;
using kva_test::WaitUntil;
using std::chrono::milliseconds;
using std::this_thread::sleep_for;

namespace {

// A server the test owns (it may stop or kill it), and a player playing on its default.
class PulsePlayer : public ::testing::Test {
protected:
    void Start(const char* prefix, KvaSoundSystemKind kind, int32_t type = kDeviceTypeWasapi, bool numbered = false) {
        if (!server.Start(prefix) && !server.Installed()) GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_TRUE(server.Running()) << server.Error();
        const KvaSoundSystemConfig config{kind};
        ASSERT_EQ(0, CMediaPlayerFactory::SelectSoundSystem(config));
        p = CMediaPlayerFactory::NewL(&obs);
        p->SetStartFadeTime(0);
        p->SetOutputDeviceType(type);
        if (numbered)
            p->SetSourceIO(new kva_test::MemorySourceIO(kva_test::NumberedWav()), [](IKVASourceIO* s) { delete s; });
        else
            p->SetDataSource(kva_test::FixturePath("long.flac").c_str());  // a minute of noise
        p->PrepareAsync();
        ASSERT_TRUE(obs.WaitFor(kNotifyStatus, kStatusPrepared, 5000));
        p->Play(false);
        ASSERT_TRUE(obs.WaitFor(kNotifyStatus, kStatusStarted, 5000));
        sleep_for(milliseconds(300));
    }
    void TearDown() override { if (p) p->Release(); snd::SetSoundSystem(nullptr); }
    kva_test::PulseTestServer server;
    kva_test::RecordingObserver obs;
    IKVAPlayer* p = nullptr;
};

// How the output changes under a playing track.
enum Change { kSwitch, kNewDefault, kUnload, kMixerMove };
class PulseChange : public PulsePlayer, public ::testing::WithParamInterface<std::tuple<int32_t, Change>> {};

}  // namespace

// The output changes under a numbered track: both sinks' monitors together hear it go on, no more
// than 20 ms lost or repeated. A loss and the mixer's move are told once; the default is still followed.
TEST_P(PulseChange, NothingHeardIsLostOrRepeated) {
    const auto [type, change] = GetParam();
    Start("kvapulsechange", KvaSoundSystemKind::PulseAudio, type, true);
    if (IsSkipped() || HasFailure()) return;
    // Recorders whose monitor goes, or is the default source no more, are moved to the default
    // source: a silent one, so that they do not hear the other sink.
    server.Pactl("load-module module-null-source source_name=kva_quiet");
    server.Pactl("set-default-source kva_quiet");
    PulseRecorder a, b;
    ASSERT_TRUE(a.Start("kva_test_a.monitor", server.Dir() + "/a.raw") && b.Start("kva_test_b.monitor", server.Dir() + "/b.raw"));
    sleep_for(milliseconds(500));
    if (change == kSwitch) { ASSERT_EQ(0, p->SetOutputDevice(type, u"KVA Test Sink B")); }
    if (change == kNewDefault) server.Pactl("set-default-sink kva_test_b");
    auto index = [](const std::string& list, const char* key) {  // what begins key's line ("": the first)
        const size_t at = list.rfind('\n', list.find(key)) + 1;
        return list.substr(at, list.find_first_of(" \t", at) - at);
    };
    if (change == kUnload) server.Pactl("unload-module " + index(server.Pactl("list short modules"), "sink_name=kva_test_a"));
    if (change == kMixerMove) server.Pactl("move-sink-input " + index(server.Pactl("list short sink-inputs"), "") + " kva_test_b");
    ASSERT_TRUE(WaitUntil([&] { return Peak(b.Read()) > 0.03f; }, 8000));
    sleep_for(milliseconds(1000));
    // Frames are counted where a run of two or more follows on: a fade's scaled frames are not numbers.
    std::vector<uint8_t> heard(kva_test::kNumberedFrames);
    for (const std::vector<float>& rec : {a.Stop(), b.Stop()})
        for (size_t i = 2; i + 3 < rec.size(); i += 2) {
            const int64_t n = FrameNumber(&rec[i]);
            if (n < int64_t(heard.size()) && (FrameNumber(&rec[i + 2]) == n + 1 || FrameNumber(&rec[i - 2]) == n - 1))
                heard[size_t(n)] = uint8_t(std::min(255, heard[size_t(n)] + 1));
        }
    const auto first = std::find_if(heard.begin(), heard.end(), [](uint8_t h) { return h > 0; });
    const auto last = std::find_if(heard.rbegin(), heard.rend(), [](uint8_t h) { return h > 0; }).base();
    ASSERT_GT(last - first, 44100);
    long lost = 0, repeated = 0;
    for (auto h = first; h != last; ++h) lost += *h == 0, repeated += *h > 1 ? *h - 1 : 0;
    // A monitor hears what its sink renders, up to the sink's latency (20 ms) before its clock
    // counts it played: that much more may be heard twice.
    EXPECT_LE(lost, 882) << "first heard " << (first - heard.begin()) << ", last " << (last - heard.begin());
    EXPECT_LE(repeated, 882 + 882);
    DeviceRecord current{};
    EXPECT_TRUE(p->GetCurrentOutputDevice(&current));
    EXPECT_EQ(std::make_tuple(change == kSwitch || change == kMixerMove ? u"KVA Test Sink B" : u"(the default)", type,
                              int(change == kUnload), int(change == kMixerMove), 0, kStatusStarted),
              std::make_tuple(current.bDefault ? u"(the default)" : std::u16string(current.szName), current.nType,
                              obs.Count(kNotifyDeviceEvent, kDeviceEventFailover), obs.Count(kNotifyDeviceEvent, kDeviceEventMoved),
                              obs.Count(kNotifyStatus, kStatusError), p->GetStatus()));
}
INSTANTIATE_TEST_SUITE_P(Changes, PulseChange,
                         ::testing::Combine(::testing::Values(kDeviceTypeWasapi, kDeviceTypeWaveOut, kDeviceTypeDirectSound),
                                            ::testing::Values(kSwitch, kNewDefault, kUnload, kMixerMove)),
                         [](const ::testing::TestParamInfo<PulseChange::ParamType>& i) {
                             return (std::vector<std::string>{"Wasapi", "WaveOut", "DirectSound"})[i.index / 4] +
                                    (std::vector<std::string>{"Switch", "NewDefault", "Unload", "MixerMove"})[i.index % 4];
                         });

// An explicit PulseAudio choice whose server dies: one error and one status 9, nothing after.
TEST_F(PulsePlayer, ExplicitChoiceReportsTheServerLossOnce) {
    Start("kvapulsedie", KvaSoundSystemKind::PulseAudio);
    if (IsSkipped() || HasFailure()) return;
    std::atomic<int> lossLogged{0};  // the log says why the sound stopped
    SetLogSink([](void* n, int32_t level, const char*, const char* text) {
        if (level >= kLogError && strstr(text, "connection to the server lost")) ++*static_cast<std::atomic<int>*>(n);
    }, &lossLogged);
    server.Stop();
    EXPECT_TRUE(obs.WaitFor(kNotifyStatus, kStatusError, 8000));
    sleep_for(milliseconds(1500));
    p->Play(false);  // a host trying again
    sleep_for(milliseconds(500));
    SetLogSink(nullptr, nullptr);
    EXPECT_EQ(std::make_tuple(1, 1, 1), std::make_tuple(obs.Count(kNotifyStatus, kStatusError), obs.Count(kNotifyError), lossLogged.load()));
}

// An automatic choice whose server dies plays on to the virtual output; once the server is back,
// a default-following player returns to it and the server's sinks are listed again.
TEST_F(PulsePlayer, AutomaticChoiceReturnsToTheServerAndItsDevices) {
    Start("kvapulseback", KvaSoundSystemKind::Automatic);
    if (IsSkipped() || HasFailure()) return;
    server.Kill();
    EXPECT_TRUE(obs.WaitFor(kNotifyDeviceEvent, kDeviceEventFailover, 8000));
    EXPECT_EQ(int32_t(KvaSoundSystemKind::Virtual), CMediaPlayerFactory::CurrentSoundSystem());
    ASSERT_TRUE(server.Revive()) << server.Error();
    PulseRecorder rec;
    ASSERT_TRUE(rec.Start("kva_test_a.monitor", server.Dir() + "/back.raw"));
    EXPECT_TRUE(WaitUntil([&] { return Peak(rec.Read()) > 0.03f; }, 10000));
    EXPECT_TRUE(WaitUntil([&] {
        DeviceRecord r;
        for (int i = 0; i < p->GetOutputDeviceCount(); ++i)
            if (p->GetOutputDeviceInfo(i, &r) && std::u16string(r.szName) == u"KVA Test Sink B") return true;
        return false;
    }, 5000));
    EXPECT_EQ(std::make_tuple(kStatusStarted, 0), std::make_tuple(p->GetStatus(), obs.Count(kNotifyStatus, kStatusError)));
}

// Another choice made and the automatic one made again, while its server is away: the server is
// still looked for, and taken once it is back.
TEST_F(PulsePlayer, AutomaticChoiceMadeAgainStillLooksForTheServer) {
    if (!server.Start("kvapulseagain") && !server.Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    server.Kill();
    KvaSoundSystemConfig config;
    using Kind = KvaSoundSystemKind;
    for (Kind kind : {Kind::Automatic, Kind::Virtual, Kind::Automatic}) {
        config.kind = kind;
        ASSERT_EQ(0, CMediaPlayerFactory::SelectSoundSystem(config));
        if (kind == Kind::Virtual) sleep_for(milliseconds(2500));  // the watcher looks every 2 s
    }
    EXPECT_EQ(int32_t(Kind::Virtual), CMediaPlayerFactory::CurrentSoundSystem());
    ASSERT_TRUE(server.Revive()) << server.Error();
    EXPECT_TRUE(WaitUntil([] { return CMediaPlayerFactory::CurrentSoundSystem() == int32_t(Kind::PulseAudio); }, 10000));
}
