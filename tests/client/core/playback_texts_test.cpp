// The shipped English file holds every text of the calendar, the playback
// page and the export of a time range.
#include <gtest/gtest.h>

#include <string>

#include "language.h"

namespace talvoro {
namespace {

TEST(ShippedLanguageTest, EnglishHasTheCalendarPlaybackAndExportTexts)
{
    LanguageCatalog catalog(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x0409);
    catalog.SelectLanguage("");
    ASSERT_TRUE(catalog.Current());
    std::vector<int> ctrl;
    for (int id = 365; id <= 385; ++id)  // months, weekdays, today, drop-down
        ctrl.push_back(id);
    for (int id : {182, 197, 213, 317, 318, 320, 321, 322, 324, 328, 386, 391, 555, 1203, 1209, 1210, 1211, 1212,
                   1213, 1300, 550, 551})  // the playback page
        ctrl.push_back(id);
    for (int id : {569, 572, 575, 577, 578, 579, 583, 587, 598, 599, 1358})  // the export dialog
        ctrl.push_back(id);
    for (int id : ctrl) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(catalog.LanguageText(kCtrlStringTable, id).empty());
    }
    for (int id : {355, 397, 523, 588, 589, 590, 592, 593, 629, 631}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(catalog.LanguageText(kMsgStringTable, id).empty());
    }
}

}  // namespace
}  // namespace talvoro
