// The log tails' resume logic as a whole, over seeded random logs: two streams stamped
// apart, so that a line can sit ahead of an earlier-stamped one; clocks coarse enough to
// stamp lines alike; long lines in pieces that share a stamp; a clock stepped back. The
// tails' batches are cut at random; the stream stalls past a flush period at random; tails
// are stopped and started again, mostly on the same connection, sometimes on another (whose
// predecessor may have lost the last batch written on it), now and then with the agent
// itself started again from its stored position; a send can be abandoned half way.
//
// The engine and the channel are simulated (the engine sends the lines stamped at or after
// "since", in the log's order, as the real one does); everything that decides what goes
// out is the tail's own: the delivery record, the stream openings, the batches and the
// position files in a temp dir. Every line of the log must reach the channel at least
// once, and an opening that goes on after the last delivered line, with no reason to give
// up looking for it, sends exactly the lines that follow it in the log.

#include "parts/cc/program_logs/delivered_lines.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/position_writer.hpp"
#include "parts/cc/program_logs/stream_opening.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace program_logs = tolvik::parts::cc::program_logs;
namespace net = boost::asio;
using namespace std::chrono_literals;
using program_logs::ChannelEntry;
using program_logs::Delivery;
using program_logs::StreamOpening;
using tolvik::channel_manager::sockets::Socket;
using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

namespace {

constexpr unsigned SEEDS = 400;
constexpr int STEPS = 600;
const std::string PROGRAM = "random-prog";

struct LogLine {
    Clock::time_point stamp;
    std::string text;  // unique: "{index}" or "{index} piece {n}"

    std::string payload() const {
        auto time = std::chrono::time_point_cast<nanoseconds>(stamp);
        return tolvik::rfc3339::format(time, tolvik::rfc3339::Digits::Nine) + " " + text;
    }
};

// The program's log, as the engine keeps it, written by a program whose lines come on two
// streams through a clock of the seed's own kind.
class ProgramLog {
public:
    explicit ProgramLog(std::mt19937& random) : random_(random) {
        static constexpr std::array<nanoseconds, 4> ticks{1ns, 1ms, 10ms, 1s};
        tick_ = ticks[random_() % ticks.size()];
        // A busy program fits its whole log in the minute a stream goes back; a slow one does not.
        pause_ = random_() % 2 ? 20ms : 1s;
    }

    // The program prints a line (or a long one, in pieces) a little later.
    void print() {
        now_ += nanoseconds(std::uniform_int_distribution<std::int64_t>(0, pause_.count())(random_));
        if (!stepped_back_ && random_() % 400 == 0) {
            // NTP on a board without a real-time clock.
            now_ -= nanoseconds(std::uniform_int_distribution<std::int64_t>(5'000'000'000, 30'000'000'000)(random_));
            stepped_back_ = true;
        }
        auto stamp = now_;
        // Standard error's copy stamps its line before the one standard output wrote ahead of it.
        if (random_() % 4 == 0) stamp -= nanoseconds(std::uniform_int_distribution<std::int64_t>(1, 30'000'000)(random_));
        stamp -= stamp.time_since_epoch() % tick_;
        auto number = std::to_string(++printed_);
        if (random_() % 20 == 0) {
            auto pieces = 2 + random_() % 3;
            for (unsigned piece = 1; piece <= pieces; ++piece) add({stamp, number + " piece " + std::to_string(piece)});
        } else {
            add({stamp, number});
        }
    }

    Clock::time_point now() const { return now_; }
    const std::vector<LogLine>& lines() const { return lines_; }
    std::size_t index_of(const std::string& text) const { return index_.at(text); }

private:
    void add(LogLine line) {
        index_[line.text] = lines_.size();
        lines_.push_back(std::move(line));
    }

    std::mt19937& random_;
    nanoseconds tick_{1};
    nanoseconds pause_{1};
    Clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 1h;
    bool stepped_back_ = false;
    std::size_t printed_ = 0;
    std::vector<LogLine> lines_;
    std::map<std::string, std::size_t> index_;
};

// A stand-in for a table entry: only its identity counts here.
std::shared_ptr<tolvik::runtime::FairMutex<Socket>> new_connection() { return {std::make_shared<int>(0), nullptr}; }

// The log line a PROGRAM_LOG frame carries.
std::string text_of(const tolvik::channel_manager::manager::LogFrame& frame) {
    auto payload = tolvik::base64::decode_standard(nlohmann::json::parse(frame.text).at("payload").get<std::string>());
    return nlohmann::json::parse(*payload).at("body").get<std::string>();
}

Delivery claim(const std::filesystem::path& store) {
    auto claimed = tolvik::test::run_async([](std::filesystem::path store) -> net::awaitable<std::optional<Delivery>> {
        co_return co_await Delivery::claim(store, PROGRAM);
    }(store));
    return std::move(*claimed);
}

// One seed's run.
class SeedRun {
public:
    // Each run of the agent has a positions directory of its own below `dir`.
    SeedRun(unsigned seed, const std::filesystem::path& dir) : random_(seed), log_(random_), dir_(dir) {}

    void go() {
        for (int i = 0; i < 5; ++i) log_.print();
        while (step_ < STEPS) tail(/*draining=*/false);
        // The last tail reads the whole log and delivers it.
        tail(/*draining=*/true);
    }

    // Every line of the log on the channel at least once.
    std::vector<std::string> missing() const {
        std::set<std::string> got(received_.begin(), received_.end());
        std::vector<std::string> lost;
        for (const auto& line : log_.lines()) {
            if (!got.contains(line.text)) lost.push_back(line.text);
        }
        return lost;
    }

    std::size_t sent_again() const {
        return received_.size() - std::set<std::string>(received_.begin(), received_.end()).size();
    }
    std::size_t lines() const { return log_.lines().size(); }

    // Lines sent by openings that went on after the last delivered line with nothing to
    // give up on, each checked to be the one due.
    std::size_t checked_lines = 0;

    std::vector<std::string> faults;

private:
    bool chance(unsigned in) { return random_() % in == 0; }

    // One tail, from its claim to its stop.
    void tail(bool draining) {
        auto delivery = claim(store_);
        if (delivery.remembered()) delivery.start_on(connection_);
        for (;;) {
            auto end = opening(delivery, draining);
            if (end == End::Broken) continue;
            break;
        }
        // What the tail leaves for the next one to start on.
        if (draining) return;
        if (chance(8)) {
            // Another connection; the old one may have lost the last batch written on it.
            if (chance(2) && !last_batch_.empty()) {
                for (std::size_t i = 0; i < last_batch_.size(); ++i) received_.pop_back();
            }
            connection_ = new_connection();
            frontier_.reset();
        } else if (chance(15)) {
            restart_agent();
        }
        last_batch_.clear();
    }

    // The agent starts again: what it remembered is gone, the position file stays.
    void restart_agent() {
        auto stored = program_logs::LogPositions::load(store_, PROGRAM);
        auto next = dir_ / std::to_string(++agent_runs_);
        if (stored) {
            ASSERT_TRUE(stored->save_behind(next, PROGRAM).ok());
        }
        store_ = next;
        frontier_.reset();
    }

    enum class End { Broken, Stopped };

    End opening(Delivery& delivery, bool draining) {
        StreamOpening opening(delivery, store_, PROGRAM);
        auto opened = log_.now();
        opening.open(opened);
        auto since = Clock::time_point(std::chrono::seconds(opening.since()));

        // An opening that goes on after the last delivered line sends exactly what follows it
        // in the log, unless it may give up looking for it: the stream stalled before the
        // line came, or a line ahead of it is stamped after the stream was asked for.
        std::optional<std::size_t> exact_from;
        if (opening.after_line() && frontier_) exact_from = *frontier_ + 1;
        std::set<std::string> sent_here;
        std::size_t expected_next = exact_from.value_or(0);

        program_logs::LogBatch batch;
        program_logs::TailSettings settings;
        auto hand_on = [&] {
            if (batch.frames.empty()) return;
            last_batch_.clear();
            for (const auto& frame : batch.frames) {
                auto text = text_of(frame);
                received_.push_back(text);
                last_batch_.push_back(text);
                if (!sent_here.insert(text).second) faults.push_back("sent twice in one opening: " + text);
                if (exact_from) {
                    auto index = log_.index_of(text);
                    if (index != expected_next) {
                        faults.push_back("an opening after line " + std::to_string(*exact_from - 1) + " sent line " +
                                         std::to_string(index) + " where line " + std::to_string(expected_next) +
                                         " was due");
                        exact_from.reset();
                    }
                    ++expected_next;
                    ++checked_lines;
                }
            }
            delivery.sent(batch.frames, batch.last_at_stamp, ChannelEntry(connection_));
            frontier_ = log_.index_of(text_of(batch.frames.back()));
            batch.frames.clear();
        };
        auto batch_lines = [&](const std::vector<program_logs::StreamLine>& lines) {
            for (const auto& line : lines) {
                program_logs::batch_line(line, opening.resume_point(), batch, settings);
                if (batch.frames.size() >= program_logs::BATCH_SIZE) hand_on();
            }
        };

        std::size_t cursor = 0;
        auto passed_the_line = [&] { return !exact_from || cursor >= *exact_from; };
        for (;;) {
            // The engine's next line of this stream, if it has one.
            while (cursor < log_.lines().size() && log_.lines()[cursor].stamp < since) ++cursor;
            bool has_line = cursor < log_.lines().size();
            if (draining) {
                if (!has_line) {
                    batch_lines(opening.quiet());
                    hand_on();
                    return End::Stopped;
                }
            } else {
                ++step_;
                auto roll = random_() % 100;
                if (roll < 3 || step_ >= STEPS) {
                    // Stopped by the pipeline's restart, with the batch not handed on, or
                    // half way through its send: the frames went out, their delivery was never noted.
                    if (chance(3) && !batch.frames.empty()) {
                        last_batch_.clear();
                        for (const auto& frame : batch.frames) {
                            received_.push_back(text_of(frame));
                            last_batch_.push_back(text_of(frame));
                        }
                    }
                    return End::Stopped;
                }
                if (roll < 5) return End::Broken;
                if (roll < 15) {
                    // The stream stalls past a flush period (a slow card), or the engine has
                    // sent all it has: the timer finds no line.
                    if (!passed_the_line()) exact_from.reset();
                    batch_lines(opening.quiet());
                    hand_on();
                    continue;
                }
                if (roll < 25) {
                    hand_on();
                    continue;
                }
                if (roll < 45 || !has_line) {
                    log_.print();
                    continue;
                }
            }
            const auto& line = log_.lines()[cursor];
            if (!passed_the_line() && line.stamp > opened) exact_from.reset();
            ++cursor;
            batch_lines(opening.take(line.payload()));
        }
    }

    std::mt19937 random_;
    ProgramLog log_;
    int step_ = 0;
    std::filesystem::path dir_;
    int agent_runs_ = 0;
    // The positions directory of the agent's current run.
    std::filesystem::path store_ = dir_ / "0";
    std::shared_ptr<tolvik::runtime::FairMutex<Socket>> connection_ = new_connection();
    // The log's index of the last line of the last batch whose delivery the tail noted.
    std::optional<std::size_t> frontier_;
    std::vector<std::string> received_;
    std::vector<std::string> last_batch_;
};

TEST(ResumeRandom, EveryLineReachesTheChannelAndOnlyAGiveUpOrALostConnectionSendsOneAgain) {
    tolvik::log::init(tolvik::log::Level::Info, {});
    std::size_t lines = 0;
    std::size_t again = 0;
    std::size_t checked = 0;
    tolvik::test::TempDir dir;
    // Nothing is written behind into the directory once it goes.
    struct WrittenFirst {
        ~WrittenFirst() { program_logs::position_writer().wait_until_written(); }
    } written_first;
    for (unsigned seed = 1; seed <= SEEDS; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeedRun run(seed, dir / std::to_string(seed));
        run.go();
        auto missing = run.missing();
        ASSERT_TRUE(missing.empty()) << missing.size() << " lines never reached the channel, the first " << missing[0];
        ASSERT_TRUE(run.faults.empty()) << run.faults.front();
        lines += run.lines();
        again += run.sent_again();
        checked += run.checked_lines;
    }
    std::cout << SEEDS << " seeds of " << STEPS << " steps: " << lines << " lines, " << again << " sent again, "
              << checked << " checked to follow the last delivered line exactly\n";
}

}  // namespace
