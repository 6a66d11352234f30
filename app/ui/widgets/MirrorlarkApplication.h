#pragma once
// The application object: every event, and every block of the main queue,
// is dispatched through notify(); an exception that nobody caught on the way
// is reported there (log, run log, crash report) and the application goes on
// with its next event. The quit signal (SIGQUIT) becomes an ordinary quit
// request, carried out on the main thread.
#include <QApplication>

#include <functional>

class QSocketNotifier;

class MirrorlarkApplication : public QApplication {
public:
    MirrorlarkApplication(int& argc, char** argv);
    ~MirrorlarkApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;
    // How many exceptions notify() has reported.
    int reportedExceptions() const { return reported_; }

    // From now on SIGQUIT asks the application to quit: `quit` runs on the main thread.
    void handleQuitSignal(std::function<void()> quit);

private:
    int reported_ = 0;
    QSocketNotifier* quitNotifier_ = nullptr;
};
