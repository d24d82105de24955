// Linux output of the beeper: every beep gets its own ALSA stream on a thread of
// the beeper's own, so overlapping beeps mix (through the default device's
// mixer) and the caller never waits. The beeper joins its threads when it goes.

#include <alsa/asoundlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/detail/beeper_synth.h"

namespace orvel::platform {

namespace {

// Buffer latency asked of ALSA: short, so a beep starts promptly.
constexpr unsigned kLatencyUs = 100000;
// Longest wait for the device to take more samples before checking for shutdown.
constexpr int kWaitMs = 50;
// Slack beyond the signal's own length before a stalled device is given up on.
constexpr auto kStallSlack = std::chrono::seconds(1);

class AlsaBeeper final : public IBeeper {
public:
    explicit AlsaBeeper(std::string device) : device_(std::move(device)) {}

    ~AlsaBeeper() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        // Safe without the lock: no new playback starts once stopping_ is set.
        for (Playback& p : plays_) p.thread.join();
    }

    void success() override {
        std::fputs("[beeper] ALSA success()\n", stderr);
        play(detail::synthesizeTones(detail::kSuccessTones));
    }

    void startup() override {
        std::fputs("[beeper] ALSA startup()\n", stderr);
        play(detail::synthesizeTones(detail::kStartupTones));
    }

private:
    struct Playback {
        std::thread thread;
        bool finished = false;  // guarded by mu_
    };

    void play(std::vector<int16_t> samples) {
        if (samples.empty()) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        // Reap beeps that have ended so the list stays as long as the beeps in flight.
        for (auto it = plays_.begin(); it != plays_.end();) {
            if (it->finished) {
                it->thread.join();
                it = plays_.erase(it);
            } else {
                ++it;
            }
        }
        plays_.emplace_back();
        Playback* slot = &plays_.back();
        try {
            slot->thread = std::thread([this, slot, s = std::move(samples)] {
                playBuffer(s);
                std::lock_guard<std::mutex> done(mu_);
                slot->finished = true;
            });
        } catch (const std::exception& e) {
            plays_.pop_back();
            std::fprintf(stderr, "[beeper] playback thread failed: %s\n", e.what());
        }
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    }

    // Waits up to `ms` or until the beeper shuts down; true when it does.
    bool waitForStop(int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    void playBuffer(const std::vector<int16_t>& samples) {
        snd_pcm_t* pcm = nullptr;
        // Non-blocking open: a busy or missing device fails at once instead of waiting.
        int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0 || !pcm) {
            std::fprintf(stderr, "[beeper] snd_pcm_open failed: %d\n", rc);
            return;
        }
        rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                detail::kSampleRate, 1, kLatencyUs);
        if (rc < 0) {
            std::fprintf(stderr, "[beeper] snd_pcm_set_params failed: %d\n", rc);
            snd_pcm_close(pcm);
            return;
        }

        const auto total = static_cast<snd_pcm_uframes_t>(samples.size());
        const auto give_up = std::chrono::steady_clock::now() + kStallSlack +
                             std::chrono::milliseconds(samples.size() * 1000 / detail::kSampleRate);
        const auto stalled = [&] { return std::chrono::steady_clock::now() > give_up; };

        snd_pcm_uframes_t offset = 0;
        while (offset < total && !stopping() && !stalled()) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + offset, total - offset);
            if (n == -EAGAIN) {
                snd_pcm_wait(pcm, kWaitMs);
                continue;
            }
            if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            if (n < 0) {
                std::fprintf(stderr, "[beeper] snd_pcm_writei failed: %d\n", static_cast<int>(n));
                break;
            }
            offset += static_cast<snd_pcm_uframes_t>(n);
        }

        // A non-blocking drain only starts draining, and closing a non-blocking
        // stream drops what is still queued: wait for the tail to play, cut short
        // when the beeper shuts down or the device stalls.
        if (offset == total && snd_pcm_drain(pcm) == -EAGAIN) {
            while (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING && !stalled()) {
                if (waitForStop(10)) break;
            }
        }
        snd_pcm_close(pcm);
    }

    const std::string device_;
    std::mutex mu_;                    // guards plays_' finished flags and stopping_
    std::condition_variable stop_cv_;  // wakes playbacks waiting for their tail when stopping
    bool stopping_ = false;
    std::list<Playback> plays_;        // one per beep in flight; list: slots never move
};

}  // namespace

std::unique_ptr<IBeeper> makeBeeper() {
    std::fputs("[beeper] ALSA init\n", stderr);
    return std::make_unique<AlsaBeeper>("default");
}

namespace detail {

std::unique_ptr<IBeeper> makeAlsaBeeper(const std::string& device) {
    std::fputs("[beeper] ALSA init\n", stderr);
    return std::make_unique<AlsaBeeper>(device);
}

}  // namespace detail

}  // namespace orvel::platform
