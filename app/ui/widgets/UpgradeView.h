#pragma once
// The new-version view of the main window's information area: the headline,
// the newer version's release notes, and Upgrade / Not Now.
#include <QWidget>

#include <functional>

class MLInfoUpgradeController;
class QLabel;
class QPushButton;
class QTextEdit;

class UpgradeView : public QWidget {
public:
    UpgradeView(MLInfoUpgradeController& controller, QWidget* parent = nullptr);

    // The view wants another height (the notes came or changed).
    std::function<void(int height)> heightChanged;
    int wantedHeight() const;

    QLabel* headlineLabel() const { return headline_; }
    QTextEdit* notesField() const { return notes_; }
    QPushButton* upgradeButton() const { return upgrade_; }
    QPushButton* notNowButton() const { return notNow_; }

private:
    void refresh();

    MLInfoUpgradeController& controller_;
    QLabel* headline_;
    QTextEdit* notes_;
    QPushButton* notNow_;
    QPushButton* upgrade_;
};
