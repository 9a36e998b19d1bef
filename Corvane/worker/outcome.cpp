#include "worker/outcome.hpp"

#include <boost/core/demangle.hpp>

#include <stdexcept>
#include <typeinfo>

namespace corvane::worker {

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        // Muse, DevTools, time-out, file, network and database errors are all of this kind.
        const std::string text = e.what();
        return text.empty() ? boost::core::demangle(typeid(e).name()) : text;
    } catch (const std::exception& e) {
        return boost::core::demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "Lỗi không xác định";
    }
}

}  // namespace corvane::worker
