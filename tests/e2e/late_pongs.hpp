#pragma once
// A channel's cloud side that answers pings late.
#include "support/fake_cloud/fake_cloud.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace tolvik::test {

// A channel's cloud side whose pongs come `delay` after their pings, as on an uplink that
// the log frames fill: nothing is lost, the answers are only late.
class LatePongs {
public:
    LatePongs(std::shared_ptr<FakeWsPeer> peer, std::chrono::steady_clock::duration delay)
        : answering_([this, peer = std::move(peer), delay] {
              std::deque<std::chrono::steady_clock::time_point> due;
              for (std::size_t pings = 0; !stop_;) {
                  if (peer->wait_for_frames(FrameKind::Ping, pings + 1, std::chrono::milliseconds(50)).size() > pings) {
                      ++pings;
                      due.push_back(std::chrono::steady_clock::now() + delay);
                  }
                  for (; !due.empty() && due.front() <= std::chrono::steady_clock::now(); due.pop_front()) peer->send_pong();
              }
          }) {}
    ~LatePongs() {
        stop_ = true;
        answering_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread answering_;
};


// Whether the program's stored position is held, as the keep-alive holds it while its
// channel's pings go unanswered.
inline bool holds_its_position(const std::string& program) {
    std::ifstream file("/opt/brenvik/programs/log_positions/" + program + ".json");
    auto positions = nlohmann::json::parse(file, nullptr, false);
    return positions.is_object() && positions.value("refresh_tailing", false);
}

}  // namespace tolvik::test
