/*
 * Lays out the copy options as a form and keeps it in step with its controller in both directions.
 * What the user changes goes to a controller setter or chooser. When the controller calls its
 * changed callback, refresh() rewrites the form from the controller's state, titles and mode
 * description. The filling_ flag is set during that rewrite, so that signals from the controls do
 * not run back into the controller. Some titles are also handed over as templates, under keys that
 * refresh() uses to look up the finished text.
 */
#include "app/ui/widgets/OptionsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

OptionsViewWidget::OptionsViewWidget(OptionsViewController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("options");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 8, 4, 8);
    column->setSpacing(8);

    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(new QLabel("Copy mode:", this));
    copyMode_ = new QComboBox(this);
    for (const auto& t : OptionsViewController::copyModeTitles()) copyMode_->addItem(QString::fromStdString(t));
    modeRow->addWidget(copyMode_);
    modeRow->addStretch(1);
    column->addLayout(modeRow);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    description_->setTextFormat(Qt::PlainText);
    QFont small = description_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    description_->setFont(small);
    column->addWidget(description_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    repair_ = new QCheckBox("Repair permissions of (source) before the copy", this);
    repair_->setObjectName("repairSourcePermissionsCB");
    grid->addWidget(repair_, 0, 0, 1, 3);
    acls_ = new QCheckBox("Copy access control lists", this);
    acls_->setObjectName("shouldCopyACLsCB");
    grid->addWidget(acls_, 1, 0, 1, 3);
    before_ = addChooser(
        grid, 2, "beforeCopyScriptCB",
        "Run a script before the copy:", [this](bool on) { controller_.setShouldRunBeforeCopyScript(on); },
        [this] { controller_.chooseBeforeCopyScript(); });
    after_ = addChooser(
        grid, 3, "afterCopyScriptCB",
        "Run a script after the copy:", [this](bool on) { controller_.setShouldRunAfterCopyScript(on); },
        [this] { controller_.chooseAfterCopyScript(); });
    image_ = addChooser(
        grid, 4, "createASRimageCB",
        "Make a restorable image of (target):", [this](bool on) { controller_.setASRimageCB(on); },
        [this] { controller_.chooseASRimageName(); });
    package_ = addChooser(
        grid, 5, "installSeedPackageCB",
        "Install a package onto (target):", [this](bool on) { controller_.setSeedPackageNameCB(on); },
        [this] { controller_.chooseSeedPackageName(); });
    grid->setColumnStretch(2, 1);
    column->addLayout(grid);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(new QLabel("After a successful copy:", this));
    uponSuccess_ = new QComboBox(this);
    const auto& titles = OptionsViewController::uponSuccessTitles();
    // Each row carries its position in the title list as a tag. Choosing, validating and selecting
    // go by this tag and not by the text, which may be rewritten later.
    for (size_t tag = 0; tag < titles.size(); ++tag)
        uponSuccess_->addItem(QString::fromStdString(titles[tag]), int(tag));
    bottom->addWidget(uponSuccess_);
    bottom->addStretch(1);
    auto* doneButton = new QPushButton("Done", this);
    bottom->addWidget(doneButton);
    column->addLayout(bottom);

    // Titles that name the volumes follow the document.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{repair_, image_.box, package_.box})
        controller_.setTitleTemplate(b->objectName().toStdString(), b->text().toStdString());
    // The keys are "uponSuccess0", "uponSuccess1" and so on by row; refresh() builds the same
    // strings, so both places have to change together.
    for (int i = 0; i < uponSuccess_->count(); ++i)
        controller_.setTitleTemplate("uponSuccess" + std::to_string(i), uponSuccess_->itemText(i).toStdString());

    connect(repair_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_) controller_.repairSourcePermissions(on);
    });
    connect(acls_, &QCheckBox::toggled, this, [this](bool on) {
        if (!filling_) controller_.setShouldCopyACLs(on);
    });
    connect(copyMode_, &QComboBox::activated, this, [this](int i) {
        if (!filling_) controller_.selectCopyMode(i);
    });
    connect(uponSuccess_, &QComboBox::activated, this, [this](int i) {
        if (!filling_) controller_.setUponSuccessAction(uponSuccess_->itemData(i).toInt());
    });
    connect(doneButton, &QPushButton::clicked, this, [this] {
        if (done) done();
    });
    controller_.changed = [this] { refresh(); };
    // The callback covers only later changes, so the first contents are filled in here.
    refresh();
}

// Builds one row of the grid: check box, button and name field in columns 0 to 2. The field is
// read-only, so a name gets there only through the controller and refresh(). The object name is
// both the key for checkBox() and the key of the title.
OptionsViewWidget::Chooser OptionsViewWidget::addChooser(QGridLayout* grid, int row, const QString& name,
                                                         const QString& title, std::function<void(bool)> toggled,
                                                         std::function<void()> choose) {
    Chooser c;
    c.box = new QCheckBox(title, this);
    c.box->setObjectName(name);
    c.choose = new QPushButton("Choose...", this);
    c.field = new QLineEdit(this);
    c.field->setReadOnly(true);
    c.field->setMinimumWidth(160);
    grid->addWidget(c.box, row, 0);
    grid->addWidget(c.choose, row, 1);
    grid->addWidget(c.field, row, 2);
    // A check box emits toggled for setChecked() as well as for a click, so without the test
    // refresh() would send the controller its own state back.
    connect(c.box, &QCheckBox::toggled, this, [this, toggled](bool on) {
        if (!filling_) toggled(on);
    });
    connect(c.choose, &QPushButton::clicked, this, [choose] { choose(); });
    return c;
}

QCheckBox* OptionsViewWidget::checkBox(const QString& name) const { return findChild<QCheckBox*>(name); }

void OptionsViewWidget::refresh() {
    filling_ = true;
    const auto& s = controller_.state();
    const auto& titles = controller_.titles();
    auto title = [&](QAbstractButton* b) {
        // A button without an entry under its object name keeps the text it has.
        auto it = titles.find(b->objectName().toStdString());
        if (it != titles.end()) b->setText(QString::fromStdString(it->second));
    };
    auto show = [](QCheckBox* box, const OptionCheckBox& state) {
        box->setEnabled(state.enabled);
        box->setChecked(state.on);
    };
    show(repair_, s.repairSourcePermissions);
    show(acls_, s.copyACLs);
    title(repair_);
    // The four rows are handled alike. The tuples hold pointers, so the loop works on the members
    // themselves and copies neither the state nor the names.
    for (auto [c, state, text] : {std::tuple{&before_, &s.beforeCopyScript, &s.beforeScriptName},
                                  std::tuple{&after_, &s.afterCopyScript, &s.afterScriptName},
                                  std::tuple{&image_, &s.createImage, &s.imageName},
                                  std::tuple{&package_, &s.installPackage, &s.packageName}}) {
        show(c->box, *state);
        // The button and the field follow whether the option is available, not whether it is
        // ticked, so a file can be chosen before the box is on.
        c->choose->setEnabled(state->enabled);
        c->field->setEnabled(state->enabled);
        if (*text) c->field->setText(QString::fromStdString(**text));
        title(c->box);
    }
    copyMode_->setEnabled(s.copyModeEnabled);
    // An index outside the list leaves the current choice alone: with three modes, 0 to 2 are
    // taken and -1 or 3 are not.
    if (s.copyModeIndex >= 0 && s.copyModeIndex < copyMode_->count()) copyMode_->setCurrentIndex(int(s.copyModeIndex));
    auto* model = qobject_cast<QStandardItemModel*>(uponSuccess_->model());
    for (int i = 0; i < uponSuccess_->count(); ++i) {
        const int tag = uponSuccess_->itemData(i).toInt();
        // The controller is asked again for each action on every refresh; a refused one stays
        // visible but cannot be chosen.
        if (model) model->item(i)->setEnabled(controller_.validateMenuItem(tag));
        auto it = titles.find("uponSuccess" + std::to_string(i));
        if (it != titles.end()) uponSuccess_->setItemText(i, QString::fromStdString(it->second));
        // The row is found by its tag, and when none matches the selection stays as it was.
        if (tag == s.uponSuccessTag) uponSuccess_->setCurrentIndex(i);
    }
    description_->setText(QString::fromStdString(controller_.copyModeDescription()));
    // The flag falls only after the last control is set, since their signals arrive during the
    // setter calls above.
    filling_ = false;
}
