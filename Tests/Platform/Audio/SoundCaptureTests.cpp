/*
 * Tests microphone and system-audio recording, echo cancellation and capture access against a
 * PulseAudioServer test helper that the fixture starts and points this process at. The tests add
 * pipe sources or play files through the server, collect what the recorders deliver in a
 * BufferCollector, and then check buffer formats and sizes, the samples, and how many times the
 * recording ended. Every test that records finishes by checking that the server has no recording
 * stream left. The echo canceller is also tested on its own with synthetic far-end and near-end
 * signals.
 */
#include "Platform/Audio/CaptureAccess.hpp"
#include "Platform/Audio/EchoCanceller.hpp"
#include "Platform/Audio/MicrophoneRecorder.hpp"
#include "Platform/Audio/SystemAudioRecorder.hpp"
#include "Support/AudioTestFiles.hpp"
#include "Support/BufferCollector.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace audio;
using namespace std::chrono_literals;
using testsupport::BufferCollector;
using testsupport::PulseAudioServer;

namespace {

class SoundCaptureTest : public ::testing::Test {
protected:
    // The server's settings go into a ScopedEnvironment, so they are undone when the fixture is
    // destroyed.
    void SetUp() override { server.useInThisProcess(environment); }

    // Interleaved frames of a sine per channel (440 Hz, then 660 Hz, ...).
    static std::vector<float> tones(int sampleRate, int channels, size_t frames) {
        std::vector<float> interleaved(frames * channels);
        for (int c = 0; c < channels; ++c) {
            // Channel c plays 440 + 220c Hz at amplitude 0.5: 440 Hz, then 660 Hz, and so on.
            const auto tone = testsupport::sineWave(440.0 + 220.0 * c, sampleRate, frames, 0.5f);
            for (size_t i = 0; i < frames; ++i) interleaved[i * channels + c] = tone[i];
        }
        return interleaved;
    }

    void expectNoRecordingLeft() {
        // The server drops a closed stream at once; give it a moment to tell pactl.
        for (int attempt = 0; attempt < 20 && !server.recordingStreams().empty(); ++attempt) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(server.recordingStreams(), std::vector<std::string>{});
    }

    PulseAudioServer server;
    testsupport::ScratchFolder folder{"capture-test"};
    // Members are destroyed in reverse order, so the environment is restored before the server is
    // torn down.
    vocalith::testing::ScopedEnvironment environment;
};

}  // namespace

TEST_F(SoundCaptureTest, TheMicrophoneIsRecordedInItsOwnFormatInBlocksOf4096Frames) {
    const auto pipe = server.addPipeSource("mic", 48000, 2);
    BufferCollector received;
    // `false` turns echo cancellation off, so the microphone's own 48 kHz stereo format reaches
    // the callback.
    MicrophoneRecorder recorder(false, received.deliver(), received.ended());
    recorder.start();
    // Three full blocks plus 100 frames, which do not complete a fourth; only the first three
    // blocks are checked.
    const auto fed = tones(48000, 2, 3 * 4096 + 100);
    PulseAudioServer::feedPipeSource(pipe, fed);
    ASSERT_TRUE(received.awaitFrames(3 * 4096));
    recorder.stop();

    const auto buffers = received.buffers();
    ASSERT_GE(buffers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(buffers[i]->format(), *AudioFormat::standard(48000, 2));
        EXPECT_EQ(buffers[i]->frameLength(), MicrophoneRecorder::blockFrames);
    }
    // Each channel keeps its own signal, in order (the server passes float frames untouched).
    for (uint32_t c = 0; c < 2; ++c) {
        const auto samples = received.samples(c);
        for (size_t i = 0; i < 3 * 4096; ++i) ASSERT_EQ(samples[i], fed[i * 2 + c]) << "frame " << i;
    }
    // Stopping the recorder does not count as an ending; only a lost source or server does.
    EXPECT_EQ(received.endings(), 0u);
    expectNoRecordingLeft();
}

TEST_F(SoundCaptureTest, SystemAudioIsWhatThePlaybackSinkPlaysAt16kHzMono) {
    const auto wav = folder / "tone.wav";
    // One second of a 440 Hz tone at 48 kHz, played through the server; the recorder is expected
    // to deliver it at 16 kHz.
    testsupport::writeFloatWav(wav, testsupport::sineWave(440, 48000, 48000, 0.5f), 48000, 1);
    BufferCollector received;
    SystemAudioRecorder recorder(received.deliver(), received.ended());
    // prepare() is called before start(), and after it the test expects monitor() to be
    // "spk.monitor".
    recorder.prepare();
    EXPECT_EQ(recorder.monitor(), "spk.monitor");
    recorder.start();
    server.play(wav);
    ASSERT_TRUE(received.awaitFrames(16000));
    recorder.stop();

    for (const auto& buffer : received.buffers()) {
        EXPECT_EQ(buffer->format(), *AudioFormat::standard(16000, 1));
        // Buffers may be shorter than blockFrames, but never longer.
        EXPECT_LE(buffer->frameLength(), SystemAudioRecorder::blockFrames);
    }
    // The played tone is in the recording (the stretch around it is silence).
    const auto samples = received.samples();
    size_t loudest = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The recording also holds silence before and after the tone, so the loudest sample is
        // used to locate it.
        if (std::abs(samples[i]) > std::abs(samples[loudest])) loudest = i;
    }
    ASSERT_GT(std::abs(samples[loudest]), 0.3f);
    // The window is the 4000 samples (0.25 s) just before the loudest one, clamped at the start of
    // the recording.
    const size_t begin = loudest > 4000 ? loudest - 4000 : 0;
    EXPECT_NEAR(testsupport::zeroCrossingFrequency(samples, 16000, begin, begin + 4000), 440, 10);
    expectNoRecordingLeft();
}

TEST_F(SoundCaptureTest, ARecordingThatLosesItsSourceOrItsServerEndsOnce) {
    server.addPipeSource("mic", 16000, 1);
    BufferCollector micReceived;
    MicrophoneRecorder microphone(false, micReceived.deliver(), micReceived.ended());
    microphone.start();
    BufferCollector systemReceived;
    SystemAudioRecorder system(systemReceived.deliver(), systemReceived.ended());
    system.start();

    // Unloading the pipe source ends only the microphone recording; the system recording keeps its
    // sink and must not end.
    server.pactl({"unload-module", "module-pipe-source"});
    ASSERT_TRUE(micReceived.awaitEnd());
    EXPECT_EQ(systemReceived.endings(), 0u);
    server.stop();
    ASSERT_TRUE(systemReceived.awaitEnd());
    // The pause lets any late second ending arrive, so that the checks below show exactly one
    // ending each.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(micReceived.endings(), 1u);
    EXPECT_EQ(systemReceived.endings(), 1u);
    // stop() is still called after an ending, and must be accepted.
    microphone.stop();
    system.stop();
}

TEST_F(SoundCaptureTest, StartFailuresNameTheirCauseAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::function<void(PulseAudioServer&)> arrange;
        bool echoCancellation;
        CaptureError::Case expected;
    };
    const std::vector<Case> cases{
        {"no server", [](PulseAudioServer& s) { s.stop(); }, false, CaptureError::Case::serverUnavailable},
        {"no source at all",
         [](PulseAudioServer& s) {
             // With both sinks unloaded there is also no monitor, so with no pipe source there is
             // no input at all.
             s.pactl({"unload-module", "module-always-sink"});
             s.pactl({"unload-module", "module-null-sink"});
         },
         false, CaptureError::Case::noInput},
        {"no sink to cancel the echo of",
         [](PulseAudioServer& s) {
             // A microphone exists but no sink does, so echo cancellation has no playback monitor
             // to cancel against.
             s.addPipeSource("mic", 16000, 1);
             s.pactl({"unload-module", "module-always-sink"});
             s.pactl({"unload-module", "module-null-sink"});
         },
         true, CaptureError::Case::noOutputMonitor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and environment, so breaking it leaves the fixture's
        // server untouched.
        PulseAudioServer local;
        vocalith::testing::ScopedEnvironment scoped;
        local.useInThisProcess(scoped);
        c.arrange(local);
        BufferCollector received;
        MicrophoneRecorder recorder(c.echoCancellation, received.deliver(), received.ended());
        try {
            recorder.start();
            ADD_FAILURE() << "started";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), c.expected) << error.plainText();
        }
        // In the "no server" case nothing can be asked, so streams are only checked on a running
        // server.
        if (local.isRunning()) {
            EXPECT_EQ(local.recordingStreams(), std::vector<std::string>{});
        }
    }
}

TEST_F(SoundCaptureTest, EchoCancelledRecordingIs16kHzMono) {
    const auto pipe = server.addPipeSource("mic", 16000, 1);
    BufferCollector received;
    MicrophoneRecorder recorder(true, received.deliver(), received.ended());
    recorder.start();
    PulseAudioServer::feedPipeSource(pipe, tones(16000, 1, 3 * 4096));
    ASSERT_TRUE(received.awaitFrames(2 * 4096));
    recorder.stop();
    for (const auto& buffer : received.buffers()) {
        EXPECT_EQ(buffer->format(), *AudioFormat::standard(16000, 1));
    }
    expectNoRecordingLeft();
}

TEST(EchoCancellerTest, AMicrophoneHearingOnlyThePlaybackEndsUpMuchQuieter) {
    // Far end: noise bursts like speech; near end: the same signal arriving 20 ms later, damped,
    // as a loudspeaker's echo would.
    std::mt19937 random(7);
    // The fixed seed makes the noise, and so the measured reduction, the same on every run.
    std::normal_distribution<float> noise(0, 0.1f);
    const size_t total = 16000 * 6;
    std::vector<float> far(total);
    // The far end alternates 4000-sample (0.25 s) stretches of noise and silence.
    for (size_t i = 0; i < total; ++i) far[i] = ((i / 4000) % 2 == 0) ? noise(random) : 0.0f;
    // 320 samples at 16 kHz is the 20 ms delay.
    const size_t delay = 320;
    std::vector<float> near(total, 0.0f);
    for (size_t i = delay; i < total; ++i) near[i] = 0.5f * far[i - delay];

    EchoCanceller canceller;
    std::vector<float> cleaned;
    // 30 ms pieces: 96000 samples is exactly 200 pieces, so no span reaches past the end of either
    // vector.
    const size_t piece = 480;
    for (size_t at = 0; at < total; at += piece) {
        // Each piece of far end is given before the matching near end, as playback precedes its
        // echo.
        canceller.addFarEnd({far.data() + at, piece});
        canceller.processNearEnd({near.data() + at, piece}, [&](const float* samples, size_t count) {
            cleaned.insert(cleaned.end(), samples, samples + count);
        });
    }
    // Every near-end sample comes back, none held back or dropped.
    ASSERT_EQ(cleaned.size(), total);
    // After it has adapted (the last two seconds), the echo is mostly gone.
    const double before = testsupport::rms(near, total - 32000, total);
    const double after = testsupport::rms(cleaned, total - 32000, total);
    // A factor of 0.3 in RMS is about 10.5 dB of reduction.
    EXPECT_LT(after, 0.3 * before) << "before " << before << " after " << after;
}

TEST_F(SoundCaptureTest, AccessChecksFollowWhatTheServerOffers) {
    EXPECT_NO_THROW(CaptureAccess::checkMicrophone());
    EXPECT_NO_THROW(CaptureAccess::checkSystemAudio());
    expectNoRecordingLeft();
    // Once the server is gone, both checks must throw CaptureError.
    server.stop();
    EXPECT_THROW(CaptureAccess::checkMicrophone(), CaptureError);
    EXPECT_THROW(CaptureAccess::checkSystemAudio(), CaptureError);
}
