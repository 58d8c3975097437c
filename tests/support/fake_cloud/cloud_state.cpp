/*
 * Holds the fake cloud's shared state: replies set by tests, recorded requests, open web-socket
 * peers sorted into broker links and named channels, per-channel delays and ping settings, and
 * live connections. Everything is guarded by `mutex_`, and the single condition variable
 * `changed_` is woken for new requests, new peers and removed connections. Connection code on the
 * I/O thread calls `record_request`, `open_peer`, the delay lookups and the connection registry.
 * Test threads configure replies, delays and ping answering, then block in the `wait_for_*`
 * methods until the I/O side reports what they wait for.
 */
#include "support/fake_cloud/cloud_state.hpp"

namespace tolvik::test::detail {

namespace {

constexpr std::string_view CHANNEL_PREFIX = "/channels/";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// Everything after the prefix becomes the name, so "/channels/a/b?x=1" gives "a/b" and
// "/channels/" gives an empty name.
std::optional<std::string> channel_name_of(std::string_view target) {
    auto path = path_of(target);
    if (!path.starts_with(CHANNEL_PREFIX)) return std::nullopt;
    return std::string(path.substr(CHANNEL_PREFIX.size()));
}

CloudState::CloudState(const FakeCloud::Options& options)
    : on_request_(options.on_request), on_frame_(options.on_frame), channel_pong_delay_(options.channel_pong_delay) {}

// One-shot replies queue in order and are used before the standing reply. A second standing reply
// replaces the first.
void CloudState::reply(std::string method, std::string path, Reply reply, bool once) {
    std::lock_guard lock(mutex_);
    auto& endpoint = endpoints_[{std::move(method), std::move(path)}];
    if (once) {
        endpoint.once.push_back(std::move(reply));
    } else {
        endpoint.standing = std::move(reply);
    }
}

Reply CloudState::record_request(RecordedRequest request) {
    // Called before the lock is taken, so the callback may call back into this object without
    // deadlocking.
    if (on_request_) on_request_(request);
    std::lock_guard lock(mutex_);
    Reply answer;
    // A 404 with default fields is returned when no endpoint matches or when both its queue and
    // standing reply are empty.
    answer.status = 404;
    if (auto found = endpoints_.find(std::pair{request.method, request.path}); found != endpoints_.end()) {
        auto& endpoint = found->second;
        if (!endpoint.once.empty()) {
            answer = std::move(endpoint.once.front());
            endpoint.once.pop_front();
        } else if (endpoint.standing) {
            answer = *endpoint.standing;
        }
    }
    // Every request is recorded, including those answered with 404.
    requests_.push_back(std::move(request));
    changed_.notify_all();
    return answer;
}

std::vector<RecordedRequest> CloudState::requests(
    std::optional<std::pair<std::string_view, std::string_view>> filter) const {
    std::lock_guard lock(mutex_);
    if (!filter) return requests_;
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_) {
        if (request.method == filter->first && request.path == filter->second) matching.push_back(request);
    }
    return matching;
}

std::optional<RecordedRequest> CloudState::wait_for_request(std::string_view method, std::string_view path,
                                                            std::chrono::milliseconds timeout, std::size_t nth) {
    std::optional<RecordedRequest> found;
    // `nth` counts from 1; with 0 the method returns nothing without waiting. For example, nth = 2
    // yields the second recorded request with this method and path.
    if (nth == 0) return found;
    std::unique_lock lock(mutex_);
    // The predicate rescans from the start on each wake-up. On timeout `found` stays empty.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& request : requests_) {
            if (request.method == method && request.path == path && ++seen == nth) {
                found = request;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::shared_ptr<FakeWsPeer> CloudState::open_peer(std::string target, HeaderList headers,
                                                  std::shared_ptr<WsLink> link) {
    std::lock_guard lock(mutex_);
    auto channel = channel_name_of(target);
    // A channel with no setting of its own answers pings. Every other path follows the broker
    // setting.
    bool answer_pings = broker_answers_pings_;
    if (channel) {
        auto setting = channel_answers_pings_.find(*channel);
        answer_pings = setting == channel_answers_pings_.end() || setting->second;
    }
    auto peer = std::make_shared<FakeWsPeer>(std::move(target), std::move(headers), answer_pings);
    peer->attach(std::move(link));
    if (channel) {
        // Peers are only ever appended, so the index an earlier waiter used stays valid.
        channels_[*channel].push_back(peer);
    } else {
        brokers_.push_back(peer);
    }
    changed_.notify_all();
    return peer;
}

void CloudState::frame_received(const FakeWsPeer& peer, const Frame& frame) const {
    if (on_frame_) on_frame_(peer, frame);
}

std::vector<std::string> CloudState::broker_handshake_targets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> targets;
    for (const auto& peer : brokers_) targets.push_back(peer->target());
    return targets;
}

std::shared_ptr<FakeWsPeer> CloudState::wait_for_broker(std::chrono::milliseconds timeout, std::size_t nth) {
    std::unique_lock lock(mutex_);
    // `nth` counts from 1. The returned peer is the nth broker link opened, counting earlier ones.
    if (nth == 0 || !changed_.wait_for(lock, timeout, [&] { return brokers_.size() >= nth; })) return nullptr;
    return brokers_[nth - 1];
}

std::shared_ptr<FakeWsPeer> CloudState::wait_for_channel(std::string_view name, std::chrono::milliseconds timeout,
                                                         std::size_t nth) {
    std::unique_lock lock(mutex_);
    auto opened = [&] {
        auto found = channels_.find(name);
        return found != channels_.end() && found->second.size() >= nth;
    };
    if (nth == 0 || !changed_.wait_for(lock, timeout, opened)) return nullptr;
    // The predicate guaranteed that the entry exists and holds at least `nth` peers.
    return channels_.find(name)->second[nth - 1];
}

void CloudState::broker_answers_pings(bool on) {
    std::lock_guard lock(mutex_);
    broker_answers_pings_ = on;
    // Applies to broker links already open and, through the stored flag, to later ones.
    for (const auto& peer : brokers_) peer->answer_pings(on);
}

void CloudState::channel_answers_pings(std::string_view name, bool on) {
    std::lock_guard lock(mutex_);
    // Stored for channels opened later and applied at once to peers already open under that name.
    channel_answers_pings_.insert_or_assign(std::string(name), on);
    if (auto found = channels_.find(name); found != channels_.end()) {
        for (const auto& peer : found->second) peer->answer_pings(on);
    }
}

void CloudState::channel_handshake_delay(std::string_view name, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    channel_handshake_delays_.insert_or_assign(std::string(name), delay);
}

void CloudState::channel_pong_delay(std::string_view name, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    channel_pong_delays_.insert_or_assign(std::string(name), delay);
}

std::chrono::milliseconds CloudState::channel_delay(const ChannelDelays& delays, std::string_view target,
                                                    std::chrono::milliseconds otherwise) const {
    std::lock_guard lock(mutex_);
    auto channel = channel_name_of(target);
    // A broker link gets zero whatever `otherwise` is, so the general pong delay never applies to
    // it.
    if (!channel) return {};
    auto found = delays.find(*channel);
    return found == delays.end() ? otherwise : found->second;
}

std::chrono::milliseconds CloudState::handshake_delay(std::string_view target) const {
    return channel_delay(channel_handshake_delays_, target, {});
}

std::chrono::milliseconds CloudState::pong_delay(std::string_view target) const {
    return channel_delay(channel_pong_delays_, target, channel_pong_delay_);
}

std::uint64_t CloudState::add_connection(std::weak_ptr<Closable> connection) {
    std::lock_guard lock(mutex_);
    // Identifiers start at 0 and are never reused.
    auto id = next_connection_++;
    connections_.emplace(id, std::move(connection));
    return id;
}

void CloudState::remove_connection(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    // Wakes `wait_until_no_connections`.
    changed_.notify_all();
}

void CloudState::close_connections() {
    // The strong references are gathered under the lock and used outside it. Releasing the last
    // one runs the connection's destructor, which takes this same lock through
    // `remove_connection`.
    std::vector<std::shared_ptr<Closable>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, connection] : connections_) {
            // Connections already destroyed are skipped.
            if (auto alive = connection.lock()) live.push_back(std::move(alive));
        }
    }
    for (const auto& connection : live) connection->close();
}

bool CloudState::wait_until_no_connections(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_.empty(); });
}

void CloudState::detach_peers() {
    std::lock_guard lock(mutex_);
    for (const auto& peer : brokers_) peer->detach();
    for (const auto& [name, peers] : channels_) {
        for (const auto& peer : peers) peer->detach();
    }
}

}  // namespace tolvik::test::detail
