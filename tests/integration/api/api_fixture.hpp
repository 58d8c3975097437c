#pragma once
// A device for the cloud client's tests: a configuration file, a stand-in "uname", an
// empty boot directory and a Linux kernel type, all in a temp dir, and the settings that
// point an AgentApi at them and at a given cloud.

#include "parts/api/api.hpp"
#include "platform/log.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::test {

inline constexpr std::string_view DEVICE_UNAME_A = "Linux edge 6.1.0-rpi #1 SMP PREEMPT aarch64 GNU/Linux\n";
inline constexpr std::string_view AGENT_ID = "agent-7";
inline constexpr std::string_view AGENT_SECRET = "s3cret-value";

class ApiDevice {
public:
    explicit ApiDevice(std::string base_url) {
        settings.base_url = std::move(base_url);
        settings.config_file = dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret-value\n");
        auto uname = dir.write("bin/uname",
                               "#!/bin/sh\n"
                               "if [ \"$1\" = -a ]; then printf 'Linux edge 6.1.0-rpi #1 SMP PREEMPT aarch64 GNU/Linux\\n';"
                               " else printf '6.1.0-rpi\\n'; fi\n");
        std::filesystem::permissions(uname, std::filesystem::perms::owner_all);
        settings.device.uname_program = uname.string();
        std::filesystem::create_directories(dir / "boot");
        settings.device.boot_dir = dir / "boot";
        settings.device.ostype_file = dir.write("proc/ostype", "Linux\n");
    }

    TempDir dir;
    parts::api::ApiSettings settings;
};

// Debug lines on, the HTTP client's own lines off as in production.
inline void log_everything_but_the_http_client() {
    log::init(log::Level::Trace, {"tolvik::platform::http_client"});
}

// The records that start with `prefix`.
inline std::vector<std::string> records_starting(const log::Capture& capture, std::string_view prefix) {
    std::vector<std::string> found;
    for (auto& record : capture.records()) {
        if (std::string_view(record).starts_with(prefix)) found.push_back(record);
    }
    return found;
}

inline bool any_record_contains(const log::Capture& capture, std::string_view text) {
    auto records = capture.records();
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& record) { return record.find(text) != std::string::npos; });
}

// Runs a coroutine whose result has no empty state (a Result) to its end.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    return *run_async([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    }(std::move(task)));
}

}  // namespace tolvik::test
