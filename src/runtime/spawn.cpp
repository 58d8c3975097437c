#include "runtime/spawn.hpp"

#include "platform/log.hpp"

#include <boost/system/system_error.hpp>

namespace tolvik::runtime {

void log_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // A task cancelled from outside has done what was asked of it.
        if (e.code() == boost::asio::error::operation_aborted) return;
        log::error("tolvik::runtime", "Task ended with an error: {}", log::escaped(e.what()));
    } catch (const std::exception& e) {
        log::error("tolvik::runtime", "Task ended with an error: {}", log::escaped(e.what()));
    } catch (...) {
        log::error("tolvik::runtime", "Task ended with an unknown error");
    }
}

}  // namespace tolvik::runtime
