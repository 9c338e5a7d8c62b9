#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <cmath>
#include <utility>

namespace vocalith {

std::optional<double> ProgressStream::next() {
    if (auto value = values_.receive()) return value;
    std::exception_ptr error;
    {
        std::lock_guard lock(errorMutex_);
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

// The error is stored before the channel closes, so a consumer that sees the end sees it too.
void ProgressStream::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(errorMutex_);
        error_ = std::move(error);
    }
    values_.close();
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->send(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    // A NaN fraction means nothing to a consumer and would poison whatever it drives.
    if (std::isnan(progress)) return;
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    stream_->send(progress <= 0 ? 0.0 : progress > 1 ? 1.0 : progress);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->send(1.0);
        stream_->finish();
    }
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->fail(std::move(error));
    stream_.reset();
    isActive_ = false;
}

}  // namespace vocalith
