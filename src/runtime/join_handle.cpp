#include "runtime/join_handle.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolvik::runtime {

// Turns a task's outcome into text, telling cancellation apart from other failures.
std::string describe_task_failure(const std::exception_ptr& failure) {
    if (!failure) return "task ended normally";
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Cancellation reaches a coroutine as operation_aborted, so that code alone means
        // cancelled.
        if (e.code() == boost::asio::error::operation_aborted) return "task was cancelled";
        return std::string("task failed: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("task failed: ") + e.what();
    } catch (...) {
        return "task failed with an unknown error";
    }
}

}  // namespace tolvik::runtime
