// The ticket's body labels: none wraps, and none is given less room than its text, or than the
// widest text it will show when that text changes (the index tiles, the readouts), so a ticket
// squeezed to its smallest never cuts a title or a figure.

#include "ticket_fixture.h"

#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QFontMetrics>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::ScalperDashboard;

using PintrelTicketLabels = TicketFixture;

TEST_F(PintrelTicketLabels, EveryBodyLabelKeepsRoomForItsText) {
  const auto& templates = ScalperDashboard::LABEL_TEMPLATES();
  const auto labels = ticket->findChildren<ui::kit::BodyLabel*>();
  ASSERT_GT(labels.size(), 4);  // more than the index tiles
  for (auto* l : labels) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_FALSE(l->wordWrap());
    const auto t = templates.find(l->objectName());
    const QString widest = t == templates.end() ? l->text() : t->second;
    EXPECT_GE(l->minimumWidth(), QFontMetrics(l->font()).horizontalAdvance(widest) + ScalperDashboard::LABEL_AIR);
  }
}

}  // namespace
}  // namespace velmora::pintrel_test
