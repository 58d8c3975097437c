#include "runtime/run_blocking.hpp"

namespace tolvik::runtime {

boost::asio::thread_pool& blocking_pool() {
    // Blocking jobs are few (transfers, commands); a handful of threads is plenty on a small board.
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace tolvik::runtime
