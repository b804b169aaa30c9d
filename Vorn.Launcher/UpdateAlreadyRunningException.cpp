/*
 * Builds the busy error with a fixed message and keeps the lock's failure as the inner exception.
 */
#include "Vorn.Launcher/UpdateAlreadyRunningException.h"

namespace Vorn::Launcher {

UpdateAlreadyRunningException::UpdateAlreadyRunningException(std::exception_ptr inner)
    : IOException("Another Vorn update is already running for this installation.",
                  std::move(inner)) {}

}  // namespace Vorn::Launcher
