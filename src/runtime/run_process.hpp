#pragma once
// Outside commands: a fixed argument list, the program looked up on PATH, no shell. The
// child gets standard input from /dev/null, its two outputs, and no other descriptor.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvik::runtime {

enum class Output { Capture, Discard };

struct ProcessOutput {
    std::optional<int> exit_code;  // empty when a signal ended the process
    std::string stdout_text;
    std::string stderr_text;

    bool success() const { return exit_code == 0; }
};

// Runs the command to its end on the calling thread; the error is why it could not start
// (a missing program is such an error, never an exit status).
Result<ProcessOutput> run_process_blocking(const std::vector<std::string>& argv,
                                           Output stdout_mode = Output::Capture,
                                           Output stderr_mode = Output::Capture);

// The same, on the blocking pool.
boost::asio::awaitable<Result<ProcessOutput>> run_process(std::vector<std::string> argv,
                                                          Output stdout_mode = Output::Capture,
                                                          Output stderr_mode = Output::Capture);

}  // namespace tolvik::runtime
