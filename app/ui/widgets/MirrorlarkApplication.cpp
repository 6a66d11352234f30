/*
 * Keeps the event loop running past exceptions and turns SIGQUIT into a normal call on the main
 * thread. The signal handler only writes a byte to a pipe; a notifier on the other end wakes the
 * event loop, which empties the pipe and calls the quit function.
 */
#include "app/ui/widgets/MirrorlarkApplication.h"

#include "app/ui/controllers/ExceptionReport.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace {
int quitPipe[2] = {-1, -1};

// Only what a signal handler may do: one byte into the pipe.
void onQuitSignal(int) {
    char c = 'q';
    [[maybe_unused]] auto n = ::write(quitPipe[1], &c, 1);
}
}  // namespace

MirrorlarkApplication::MirrorlarkApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("Mirrorlark");
    setDesktopFileName("mirrorlark");
}

MirrorlarkApplication::~MirrorlarkApplication() {
    if (quitNotifier_) {
        // The default action returns before the pipe closes, so the handler cannot write to a
        // closed descriptor.
        std::signal(SIGQUIT, SIG_DFL);
        ::close(quitPipe[0]);
        ::close(quitPipe[1]);
        quitPipe[0] = quitPipe[1] = -1;
    }
}

bool MirrorlarkApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++reported_;
        reportUnhandledException(describeException(std::current_exception()));
        return false;
    }
}

void MirrorlarkApplication::handleQuitSignal(std::function<void()> quit) {
    if (quitNotifier_ || ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    quitNotifier_ = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, this);
    connect(quitNotifier_, &QSocketNotifier::activated, this, [quit = std::move(quit)] {
        char buffer[16];
        // Several signals may have queued bytes; draining them gives one quit call, and the
        // non-blocking pipe ends the loop when empty.
        while (::read(quitPipe[0], buffer, sizeof buffer) > 0) {}
        quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGQUIT, &sa, nullptr);
}
