#pragma once
// The status view of a running copy in the main window's information area:
// the phase rows with their state image, title and progress indicator, the
// action rows with their marks, texts and details, and the Stop / OK and log
// buttons. It draws what its controller holds and redraws on every change.
#include "app/ui/controllers/StatusViewController.h"

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

class StatusView : public QWidget {
public:
    explicit StatusView(StatusViewController& controller, QWidget* parent = nullptr);
    ~StatusView() override;

    // Called when the rows want another height (details came or went).
    std::function<void(int height)> heightChanged;

    QPushButton* stopButton() const { return stop_; }
    QPushButton* viewLogButton() const { return viewLog_; }

private:
    struct ActionWidgets {
        QLabel* mark = nullptr;
        QLabel* text = nullptr;
        std::vector<QLabel*> details;
        QVBoxLayout* detailColumn = nullptr;
    };
    struct PhaseWidgets {
        QLabel* image = nullptr;
        QLabel* title = nullptr;
        QProgressBar* indicator = nullptr;
        std::vector<ActionWidgets> actions;
        std::string shownImage;
        // The image cross-fade: from the old picture to the new in ten steps.
        QTimer* fade = nullptr;
        int fadeFrame = 0;
        QPixmap from, to;
    };

    void scheduleSync();
    void sync();
    void rebuild();
    void syncPhase(PhaseWidgets& w, const StatusPhaseRow& row);
    void startFade(PhaseWidgets& w, const std::string& image);

    StatusViewController& controller_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* rowsHolder_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* viewLog_ = nullptr;
    std::vector<PhaseWidgets> phases_;
    const void* builtFor_ = nullptr;
    std::size_t builtCount_ = 0;
    bool syncQueued_ = false;
    int lastHeight_ = 0;
};
