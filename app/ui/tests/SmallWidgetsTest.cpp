// The table cell that hosts a progress indicator, and the etched text.
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/EtchedTextView.h"
#include "app/ui/widgets/MLProgressIndicatorCell.h"

#include <QImage>
#include <QProgressBar>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace mluitest;

namespace {

// The frame's origin is the cell's plus half the difference in size, kept as a fraction: (101 -
// 80) / 2 = 10.5. For the oversized view (50 - 70) / 2 = -10 and (10 - 16) / 2 = -3.
TEST(ProgressIndicatorCell, KeepsTheViewsSizeInTheMiddleOfTheCell) {
    const struct {
        QRectF cell;
        QSizeF view;
        QRectF frame;
    } cases[] = {
        {{0, 0, 100, 20}, {80, 10}, {10, 5, 80, 10}},
        {{30, 40, 100, 20}, {100, 20}, {30, 40, 100, 20}},
        {{0, 0, 101, 21}, {80, 10}, {10.5, 5.5, 80, 10}},
        // A view larger than its cell stands out on both sides alike.
        {{0, 0, 50, 10}, {70, 16}, {-10, -3, 70, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(MLProgressIndicatorCell::centeredFrame(c.cell, c.view), c.frame);
}

TEST(ProgressIndicatorCell, HostsItsViewInTheTable) {
    QTableWidget table(2, 2);
    table.resize(400, 200);
    MLProgressIndicatorCell cell;
    QProgressBar bar;
    bar.resize(60, 12);
    cell.setObjectValue(&bar);
    cell.setObjectValue(nullptr);  // ignored
    ASSERT_EQ(cell.view(), &bar);
    table.setItemDelegateForColumn(1, &cell);
    table.show();
    // The view becomes a child of the table's viewport only through painting, so the parent and
    // position can be checked after this call and not before.
    table.grab();  // paints the cells
    ASSERT_EQ(bar.parentWidget(), table.viewport());
    const QRect r = table.visualRect(table.model()->index(1, 1));
    EXPECT_EQ(bar.size(), QSize(60, 12));
    EXPECT_EQ(bar.geometry().center().x(), r.center().x());
    // Whole pixels cannot halve an odd difference in height, so the centres may lie one pixel
    // apart.
    EXPECT_LE(std::abs(bar.geometry().center().y() - r.center().y()), 1);
    // The table does not own its delegate, and `cell` is destroyed before `table`, so it is taken
    // out first.
    table.setItemDelegateForColumn(1, nullptr);
}

// No font and no shadow give no attributes at all. A shadow brings its colour, a font brings
// itself, and the alignment set on the view goes into what is created afterwards.
TEST(EtchedText, AttributesAndTheShadowBelowTheText) {
    EtchedTextView view;
    EXPECT_FALSE(view.createAttributes(std::nullopt, false));
    auto shadow = view.createAttributes(std::nullopt, true);
    ASSERT_TRUE(shadow);
    EXPECT_FALSE(shadow->font);
    EXPECT_EQ(shadow->foreground, EtchedTextView::shadowColor());
    QFont f("Sans", 20);
    view.setAlignment(Qt::AlignHCenter);
    auto text = view.createAttributes(f, false);
    ASSERT_TRUE(text && text->font);
    EXPECT_FALSE(text->foreground);
    EXPECT_EQ(text->alignment, Qt::AlignHCenter);

    // Drawn: the shadow reaches one point lower than the text, in its grey.
    view.setText("Etched");
    view.resize(200, 40);
    QPalette p = view.palette();
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Window, Qt::white);
    view.setPalette(p);
    view.setAutoFillBackground(true);
    // Searches from the bottom row up for the first pixel darker than near-white and answers its
    // row, or -1 for a blank picture. The white background set above is what makes the threshold
    // of 250 meaningful.
    auto lowestInk = [&](QColor* colour) {
        QImage image = view.grab().toImage();
        for (int y = image.height() - 1; y >= 0; --y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 250) {
                    if (colour) *colour = QColor(image.pixel(x, y));
                    return y;
                }
        return -1;
    };
    view.setTextAttributes(view.createAttributes(f, false));
    view.setShadowAttributes(std::nullopt);
    // Measured without the shadow as the base line. Both drawings use the same font, so a
    // difference in the lowest row comes from the shadow.
    const int plain = lowestInk(nullptr);
    view.setShadowAttributes(view.createAttributes(f, true));
    QColor edge;
    const int etched = lowestInk(&edge);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(etched, plain + 1);
    EXPECT_EQ(edge.red(), edge.green());
    EXPECT_GT(qGray(edge.rgb()), 100);  // grey, not the text's black
}

}  // namespace
