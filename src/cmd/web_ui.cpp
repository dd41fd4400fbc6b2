#include "base/process.hpp"
#include "cmd/commands.hpp"

namespace wendal::cmd {

void WebUi() {
    // The management web server arrives with the management API; until then `serve`
    // says so instead of pretending to run.
    stopProcess("serve: the management web server is not available in this build yet");
}

}  // namespace wendal::cmd
