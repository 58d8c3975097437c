// One bundle step in a process of its own, so that its peak RSS is its own. Two roads:
// "before" holds the whole body in memory and unpacks from there (the earlier road);
// "after" is the agent's road, the body streamed into the staging directory and unpacked
// from that file.
//
//   bundle_bench download before|after URL PROGRAMS_DIR   peak RSS of download + unpack
//   bundle_bench unpack before|after ZIP_FILE PROGRAMS_DIR  unpack time of a local archive
//
// Prints one number: kilobytes of peak RSS, or milliseconds of unpacking.

#include "parts/deploy/zip_manager.hpp"
#include "platform/free_memory.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/zip_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using tolvik::parts::deploy::StagedBundle;
using tolvik::parts::deploy::ZipManager;
using tolvik::platform::ZipArchive;

constexpr std::string_view PROGRAM_ID = "bench";

template <class T>
T run(net::awaitable<T> task) {
    net::io_context io;
    std::optional<T> result;
    net::co_spawn(io, [&]() -> net::awaitable<void> { result.emplace(co_await std::move(task)); }, net::detached);
    io.run();
    return std::move(*result);
}

bool unpack_in_memory(std::string bytes, const fs::path& programs_dir) {
    auto archive = ZipArchive::open(std::move(bytes));
    auto staged = StagedBundle::prepare(programs_dir, PROGRAM_ID);
    return archive && staged && ZipManager().extract_zip(*archive, PROGRAM_ID, *staged) && staged->put_in_place();
}

bool download_before(const std::string& url, const fs::path& programs_dir) {
    tolvik::platform::HttpRequest request;
    request.url = url;
    auto response = run(tolvik::platform::HttpClient().send(std::move(request)));
    return response && response->status == 200 && unpack_in_memory(std::move(response->body), programs_dir);
}

bool download_after(const std::string& url, const fs::path& programs_dir) {
    auto staged = run(ZipManager().download_and_extract_zip(url, std::string(PROGRAM_ID), programs_dir));
    return staged && staged->put_in_place();
}

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Timed from the moment the body is in: held in memory (before) or in its file (after).
double unpack_ms(bool before, const fs::path& zip, const fs::path& programs_dir) {
    std::string bytes = before ? read_whole(zip) : std::string();
    auto started = std::chrono::steady_clock::now();
    bool ok = false;
    if (before) {
        ok = unpack_in_memory(std::move(bytes), programs_dir);
    } else {
        auto archive = ZipArchive::open_file(zip);
        auto staged = StagedBundle::prepare(programs_dir, PROGRAM_ID);
        ok = archive && staged && ZipManager().extract_zip(*archive, PROGRAM_ID, *staged) && staged->put_in_place();
    }
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: bundle_bench download|unpack before|after URL|ZIP_FILE PROGRAMS_DIR\n";
        return 2;
    }
    const std::string what = argv[1];
    const bool before = std::string_view(argv[2]) == "before";
    const fs::path programs_dir = argv[4];
    // The agent's own threshold: every entry's line is part of the cost.
    tolvik::log::init(tolvik::log::Level::Info, {"tolvik::platform::http_client"});
    // And its allocator: each large buffer a mapping of its own, paid for at every use, and
    // the threads sharing a few arenas with no cache of their own.
    if (auto allocator = tolvik::platform::set_up_allocator(); !allocator) std::cerr << allocator.error() << "\n";

    if (what == "download") {
        bool ok = before ? download_before(argv[3], programs_dir) : download_after(argv[3], programs_dir);
        if (!ok) return 1;
        std::cout << peak_rss_kb() << "\n";
        return 0;
    }
    double took = unpack_ms(before, argv[3], programs_dir);
    if (took < 0) return 1;
    std::cout << fmt::format("{:.1f}", took) << "\n";
    return 0;
}
