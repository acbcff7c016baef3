/*
 * Plays the part of an audio backend from a script held in a shared ScriptedMachine. The factory
 * makes backends that copy the machine's device list at initialize() and open streams by index
 * into that copy. A stream enters itself in the machine's map under its device's name, and
 * deliver() finds it there; a stream with a feed also pushes blocks from its own thread. Where
 * both locks are needed, the machine's mutex is taken before the stream's, and blocks reach the
 * sink under the stream's mutex.
 */
#include "scripted_backend.h"

#include <thread>

namespace kolmir::audio::testing {

ScriptedFeed constant_feed(std::vector<float> values, std::chrono::milliseconds pace,
                           std::optional<std::size_t> blocks) {
    ScriptedFeed feed;
    feed.pace = pace;
    feed.block = [values, blocks](std::size_t k, std::size_t frames,
                                  int channels) -> std::optional<std::vector<float>> {
        if (blocks && k >= *blocks)
            return std::nullopt;
        // Channels beyond the given values are silent: values {0.5} with 2 channels give 0.5, 0,
        // 0.5, 0. With blocks = 3, blocks 0 to 2 carry samples and from k = 3 on there are none.
        std::vector<float> samples(frames * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t c = i % channels;
            samples[i] = c < values.size() ? values[c] : 0.0f;
        }
        return samples;
    };
    return feed;
}

// One open stream. Blocks go to the sink under mutex_, so stop() returns only after the block
// being delivered has been handed over (as Pa_StopStream waits for the callback).
class ScriptedStream final : public InputStream {
  public:
    ScriptedStream(std::shared_ptr<ScriptedMachine> machine, std::string name,
                   StreamParameters params, BlockSink& sink, std::optional<ScriptedFeed> feed,
                   std::optional<std::string> start_error)
        : machine_(std::move(machine)),
          name_(std::move(name)),
          params_(params),
          sink_(sink),
          feed_(std::move(feed)),
          start_error_(std::move(start_error)) {
        // The map holds a plain pointer, which the destructor takes out again. A second stream on
        // the same name replaces the entry. The sink is kept by reference and must outlive the
        // stream.
        std::lock_guard lock(machine_->mutex_);
        machine_->streams_[name_] = this;
    }

    ~ScriptedStream() override {
        // The player is joined before the machine's mutex is taken. The entry is erased only if it
        // still points here, so a newer stream of the same name stays reachable.
        stop();
        std::lock_guard lock(machine_->mutex_);
        auto it = machine_->streams_.find(name_);
        if (it != machine_->streams_.end() && it->second == this)
            machine_->streams_.erase(it);
    }

    void start() override {
        // A scripted failure is thrown before anything changes, so the stream stays stopped. A fed
        // stream needs a stop() between two starts, because assigning to a joinable std::thread
        // ends the program.
        if (start_error_)
            throw AudioError(*start_error_);
        std::lock_guard lock(mutex_);
        running_ = true;
        if (feed_)
            player_ = std::thread([this] { play(); });
    }

    void stop() override {
        {
            // The flag changes under the mutex so that the player cannot miss the wake-up between
            // testing it and going to sleep. The lock is released before the join, since play()
            // needs it to leave its loop. Calling stop() again is harmless: there is no thread
            // left to join.
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        if (player_.joinable())
            player_.join();
    }

    void close() override { stop(); }

    bool deliver(const std::vector<float>& samples, unsigned long flags) {
        // The sink runs with this mutex held, so it must not call stop() or close() on the stream
        // from on_block().
        std::lock_guard lock(mutex_);
        if (!running_)
            return false;
        // 960 samples on 2 channels are 480 frames. The sample count should be a multiple of the
        // channel count, since a remainder is not counted.
        const std::size_t frames = samples.size() / static_cast<std::size_t>(params_.channels);
        sink_.on_block(samples.data(), frames, params_.channels, flags);
        return true;
    }

  private:
    void play() {
        std::unique_lock lock(mutex_);
        for (std::size_t k = 0; running_; ++k) {
            auto block = feed_->block(k, params_.frames_per_block, params_.channels);
            // An empty block is skipped but k moves on and the loop continues, so a feed may fall
            // silent and resume later.
            if (block) {
                sink_.on_block(block->data(), params_.frames_per_block, params_.channels,
                               feed_->status_flags);
            }
            // Waiting releases the mutex, which lets stop() and deliver() in between blocks. The
            // pace is counted from the end of a block's delivery, and stop() cuts the wait short.
            wake_.wait_for(lock, feed_->pace, [this] { return !running_; });
        }
    }

    std::shared_ptr<ScriptedMachine> machine_;
    std::string name_;
    StreamParameters params_;
    BlockSink& sink_;
    std::optional<ScriptedFeed> feed_;
    std::optional<std::string> start_error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;  // guarded by mutex_
    std::thread player_;
};

class ScriptedBackend final : public AudioBackend {
  public:
    explicit ScriptedBackend(std::shared_ptr<ScriptedMachine> machine)
        : machine_(std::move(machine)) {}

    void initialize() override {
        std::lock_guard lock(machine_->mutex_);
        // A scripted failure leaves the snapshot and up_ as they were and is not counted as an
        // initialization.
        if (machine_->initialize_error_)
            throw AudioError(*machine_->initialize_error_);
        ++machine_->initializations_;
        snapshot_ = machine_->devices_;
        up_ = true;
    }

    void terminate() override {
        up_ = false;
        snapshot_.clear();
    }

    std::vector<BackendDevice> devices() override {
        if (!up_)
            throw AudioError("PortAudio not initialized [PaErrorCode -10000]");
        std::vector<BackendDevice> list;
        for (std::size_t i = 0; i < snapshot_.size(); ++i) {
            const auto& d = snapshot_[i];
            // The index handed out is the position in the snapshot, so it keeps its meaning until
            // the next initialize() or terminate(), whatever happens on the machine.
            list.push_back(
                BackendDevice{static_cast<int>(i), d.name, d.in_channels, d.sample_rate});
        }
        return list;
    }

    std::optional<std::string> check_input_format(const StreamParameters& params) override {
        const ScriptedDevice* device = present(params.device_index);
        if (!device)
            return std::string("Internal PortAudio error [PaErrorCode -9986]");
        if (device->format_error)
            return device->format_error;
        // Fewer channels than the device has are accepted, so mono from a stereo device passes.
        if (params.channels > device->in_channels)
            return std::string("Invalid number of channels [PaErrorCode -9998]");
        return std::nullopt;
    }

    std::unique_ptr<InputStream> open_input(const StreamParameters& params,
                                            BlockSink& sink) override {
        const ScriptedDevice* device = present(params.device_index);
        if (!device)
            throw AudioError("Internal PortAudio error [PaErrorCode -9986]");
        if (device->open_error)
            throw AudioError(*device->open_error);
        {
            // This lock ends before the stream is made, because the ScriptedStream constructor
            // takes the same non-recursive mutex. The stream counts as opened from here on, even
            // if its start() fails later.
            std::lock_guard lock(machine_->mutex_);
            ++machine_->streams_opened_;
            machine_->last_open_ = params;
        }
        return std::make_unique<ScriptedStream>(machine_, device->name, params, sink, device->feed,
                                                device->start_error);
    }

  private:
    // The snapshot's device at `index` when it is still on the machine (a vanished device
    // cannot be opened, as with PortAudio's stale list).
    const ScriptedDevice* present(int index) {
        if (!up_ || index < 0 || static_cast<std::size_t>(index) >= snapshot_.size())
            return nullptr;
        std::lock_guard lock(machine_->mutex_);
        // Matching goes by name because indexes shift on the machine: with A and B in the snapshot
        // and A removed, index 1 still finds B. A device removed and added again under its old
        // name is found too, but with the settings from the snapshot.
        for (const auto& d : machine_->devices_) {
            if (d.name == snapshot_[index].name)
                return &snapshot_[index];
        }
        return nullptr;
    }

    std::shared_ptr<ScriptedMachine> machine_;
    std::vector<ScriptedDevice> snapshot_;  // taken at initialize()
    bool up_ = false;
};

std::shared_ptr<ScriptedMachine> ScriptedMachine::create() {
    // The constructor is private, out of reach of std::make_shared. A shared_ptr must own the
    // machine for shared_from_this() to work in factory().
    return std::shared_ptr<ScriptedMachine>(new ScriptedMachine());
}

void ScriptedMachine::add_device(ScriptedDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

void ScriptedMachine::remove_device(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Only the device list changes. Streams already open stay in the map and can still be
    // delivered to.
    std::erase_if(devices_, [&](const ScriptedDevice& d) { return d.name == name; });
}

void ScriptedMachine::fail_initialize(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    initialize_error_ = std::move(error);
}

AudioLayer::BackendFactory ScriptedMachine::factory() {
    auto self = shared_from_this();
    // The captured shared_ptr keeps the machine alive as long as the factory or a backend from it
    // exists. Each call gives a new backend that has no devices until initialize().
    return [self] { return std::make_unique<ScriptedBackend>(self); };
}

bool ScriptedMachine::deliver(const std::string& name, const std::vector<float>& samples,
                              unsigned long status_flags) {
    // The mutex is held through the delivery, so the stream cannot be destroyed halfway. The sink
    // must therefore not call back into the machine from on_block().
    std::lock_guard lock(mutex_);
    auto it = streams_.find(name);
    if (it == streams_.end())
        return false;
    return it->second->deliver(samples, status_flags);
}

std::size_t ScriptedMachine::open_streams() const {
    std::lock_guard lock(mutex_);
    // A stream counts until it is destroyed; close() alone does not take it out of the map.
    return streams_.size();
}

std::size_t ScriptedMachine::initializations() const {
    std::lock_guard lock(mutex_);
    return initializations_;
}

std::size_t ScriptedMachine::streams_opened() const {
    std::lock_guard lock(mutex_);
    return streams_opened_;
}

std::optional<StreamParameters> ScriptedMachine::last_open() const {
    std::lock_guard lock(mutex_);
    return last_open_;
}

}  // namespace kolmir::audio::testing
