#pragma once
// What the fake cloud has been told and what it has seen, shared by the test's threads and
// the cloud's I/O thread under one lock.

#include "support/fake_cloud/fake_cloud.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace tolvik::test::detail {

// A live connection that the cloud must be able to end when it shuts down.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void close() = 0;  // on the cloud's thread
};

class CloudState {
public:
    explicit CloudState(const FakeCloud::Options& options);

    void reply(std::string method, std::string path, Reply reply, bool once);
    // Records the request, wakes its waiters and returns the reply the test set for it.
    Reply record_request(RecordedRequest request);
    std::vector<RecordedRequest> requests(std::optional<std::pair<std::string_view, std::string_view>> filter) const;
    std::optional<RecordedRequest> wait_for_request(std::string_view method, std::string_view path,
                                                    std::chrono::milliseconds timeout, std::size_t nth);

    // A web socket whose handshake has been answered: a broker link or a channel, by its path.
    std::shared_ptr<FakeWsPeer> open_peer(std::string target, HeaderList headers, std::shared_ptr<WsLink> link);
    void frame_received(const FakeWsPeer& peer, const Frame& frame) const;
    std::vector<std::string> broker_handshake_targets() const;
    std::shared_ptr<FakeWsPeer> wait_for_broker(std::chrono::milliseconds timeout, std::size_t nth);
    std::shared_ptr<FakeWsPeer> wait_for_channel(std::string_view name, std::chrono::milliseconds timeout,
                                                 std::size_t nth);
    void broker_answers_pings(bool on);
    void channel_answers_pings(std::string_view name, bool on);
    void channel_handshake_delay(std::string_view name, std::chrono::milliseconds delay);
    void channel_pong_delay(std::string_view name, std::chrono::milliseconds delay);
    // How long the handshake of a web socket opened at `target` is held before its answer.
    std::chrono::milliseconds handshake_delay(std::string_view target) const;
    // How long after a ping the web socket opened at `target` answers it.
    std::chrono::milliseconds pong_delay(std::string_view target) const;

    std::uint64_t add_connection(std::weak_ptr<Closable> connection);
    void remove_connection(std::uint64_t id);
    // Ends every live connection (on the cloud's thread).
    void close_connections();
    bool wait_until_no_connections(std::chrono::milliseconds timeout);
    // Cuts every peer off from the I/O side before the cloud's thread goes away.
    void detach_peers();

private:
    struct Endpoint {
        std::deque<Reply> once;
        std::optional<Reply> standing;
    };
    using ChannelDelays = std::map<std::string, std::chrono::milliseconds, std::less<>>;

    // The delay set for the channel opened at `target`, or `otherwise`; none for a broker link.
    std::chrono::milliseconds channel_delay(const ChannelDelays& delays, std::string_view target,
                                            std::chrono::milliseconds otherwise) const;

    const std::function<void(const RecordedRequest&)> on_request_;
    const std::function<void(const FakeWsPeer&, const Frame&)> on_frame_;
    // For every channel that has none of its own.
    const std::chrono::milliseconds channel_pong_delay_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Endpoint, std::less<>> endpoints_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::shared_ptr<FakeWsPeer>> brokers_;
    std::map<std::string, std::vector<std::shared_ptr<FakeWsPeer>>, std::less<>> channels_;
    bool broker_answers_pings_ = true;
    std::map<std::string, bool, std::less<>> channel_answers_pings_;
    ChannelDelays channel_handshake_delays_;
    ChannelDelays channel_pong_delays_;
    std::map<std::uint64_t, std::weak_ptr<Closable>> connections_;
    std::uint64_t next_connection_ = 0;
};

// "/channels/NAME" names a log channel; every other path is the broker's.
std::optional<std::string> channel_name_of(std::string_view target);

}  // namespace tolvik::test::detail
