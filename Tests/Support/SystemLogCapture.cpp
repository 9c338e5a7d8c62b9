#include "Support/SystemLogCapture.hpp"

#include "Support/DescriptorCapture.hpp"

#include <syslog.h>
#include <unistd.h>

namespace testsupport {

std::string captureSystemLog(const std::function<void()>& body) {
    struct Mirror {
        int mask = setlogmask(LOG_UPTO(LOG_INFO));
        Mirror() { openlog("vocalith-test", LOG_PERROR, LOG_USER); }
        // closelog() keeps the options; opening again with none restores the process's defaults.
        ~Mirror() {
            closelog();
            openlog(nullptr, 0, LOG_USER);
            setlogmask(mask);
        }
    };
    return captureDescriptor(STDERR_FILENO, [&] {
        const Mirror mirror;
        body();
    });
}

}  // namespace testsupport
