#include "parts/cc/program_logs/after_delivered.hpp"

#include <utility>

namespace tolvik::parts::cc::program_logs {

namespace {

// What a tail keeps of the lines it holds while it looks for the last delivered one: a
// minute of a busy program's output, many times over.
constexpr std::size_t HELD_BYTES_LIMIT = 4 * 1024 * 1024;

rfc3339::Instant instant_of(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    return {seconds, std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds)};
}

}  // namespace

AfterDelivered::AfterDelivered(const LastDelivered& last, std::chrono::system_clock::time_point opened)
    : time_(last.time), opened_(instant_of(opened)), at_time_left_(last.at_time) {}

std::vector<StreamLine> AfterDelivered::take(StreamLine line) {
    // A line without a time is dropped further on anyway; past the last line, all goes.
    if (!line.stamp || state_ == State::Found) return {std::move(line)};
    const auto& stamp = *line.stamp;
    if (stamp == time_) {
        if (passed_the_line()) {
            // The last line delivered: what was held came ahead of it and went out too.
            state_ = State::Found;
            held_.clear();
        }
        return {};
    }
    if (stamp < time_) return {};
    if (state_ == State::ByStamp) return {std::move(line)};
    if (stamp > opened_) {
        auto lines = give_up_searching();
        lines.push_back(std::move(line));
        return lines;
    }
    held_bytes_ += line.text.size();
    held_.push_back(std::move(line));
    if (held_bytes_ > HELD_BYTES_LIMIT) return give_up_searching();
    return {};
}

std::vector<StreamLine> AfterDelivered::quiet() {
    if (state_ != State::Searching || held_.empty()) return {};
    return give_up_searching();
}

std::vector<StreamLine> AfterDelivered::give_up_searching() {
    // Everything held is stamped after the last delivered line.
    state_ = State::ByStamp;
    held_bytes_ = 0;
    return std::exchange(held_, {});
}

bool AfterDelivered::passed_the_line() {
    if (at_time_left_ <= 1) {
        at_time_left_ = 0;
        return true;
    }
    --at_time_left_;
    return false;
}

}  // namespace tolvik::parts::cc::program_logs
