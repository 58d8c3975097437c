#pragma once
// Runs curl transfers on the event loop: one curl multi handle per io_context whose
// sockets and timer Asio watches, so no thread ever waits on the network for a transfer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace tolvik::platform {

// Runs a configured easy handle to its end on the calling coroutine's io_context and gives
// curl's result; a cancelled caller's transfer is taken off at once and gives
// CURLE_ABORTED_BY_CALLBACK. The handle must outlive the call; afterwards it can be asked
// for its outcome (curl_easy_getinfo) and cleaned up. Its sockets are close-on-exec.
boost::asio::awaitable<CURLcode> run_transfer(CURL* easy);

// Lets a transfer go on that its write callback paused (CURL_WRITEFUNC_PAUSE): callable from
// any thread, with an executor of the loop that run_transfer was called on. A transfer that
// is not paused goes on as it was, and one that has ended is not touched.
void resume_transfer(const boost::asio::any_io_executor& executor, CURL* easy);

}  // namespace tolvik::platform
