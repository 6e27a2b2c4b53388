// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/monitor_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = MonitorSelection::Kind;

// Checks how text that names monitors resolves to zero-based indices in a monitor list, how a
// failed reference becomes a message, and how screen rectangles give monitors their place and
// order. Hand-built lists of one, three and eight monitors are the shared input. A parameterised
// table pairs a list and a sentence with the selection that select_monitors should return, while
// the plain tests call no_match_message, position_of and place_on_desktop directly. The lists are
// constants initialised from top to bottom, so one that is copied from another has to stay below
// it.
MonitorRecord record(std::string model, std::string serial, std::string connector,
                     std::optional<QRect> geometry) {
    MonitorRecord monitor;
    monitor.model = std::move(model);
    monitor.serial = std::move(serial);
    monitor.connector = std::move(connector);
    // Reads the record's own fields because the parameters have already been moved from. The
    // expected messages in NoMatchMessageTest repeat this format, for example "LG 27GL850 (serial
    // S1)", so a change here breaks them.
    monitor.description = monitor.model + " (serial " + monitor.serial + ")";
    monitor.id = monitor.description;
    monitor.geometry = geometry;
    return monitor;
}

// A lone monitor is an edge case of its own: "left monitor" still selects it, yet position_of
// gives it no position name.
const std::vector<MonitorRecord> ONE{record("DELL U2720Q", "ABC123", "DP-1", QRect(0, 0, 2560, 1440))};

// Side by side: an LG on HDMI at the left, two Dells on DisplayPort.
const std::vector<MonitorRecord> THREE{record("LG 27GL850", "S1", "HDMI-A-1", QRect(0, 0, 1920, 1080)),
                                       record("DELL U2720Q", "S2", "DP-1", QRect(1920, 0, 2560, 1440)),
                                       record("DELL U2720Q", "S3", "DP-2", QRect(4480, 0, 1920, 1080))};

// Four columns of two, in desktop order (left to right, then top to bottom): 0 top and 1 bottom of the
// first column, and so on.
std::vector<MonitorRecord> eight() {
    std::vector<MonitorRecord> monitors;
    for (int i = 0; i < 8; ++i) {
        // Worked through for i = 5: column 2, row 1, so the rectangle starts at (3840, 1080), the
        // model is "SIM 245", the serial "SN5" and the connector "HDMI-A-2".
        const int column = i / 2;
        const int row = i % 2;
        // The two left columns get DP-1 to DP-4 and the two right ones HDMI-A-1 to HDMI-A-4. The
        // subtraction of 3 restarts the HDMI numbers at 1 when i is 4, which lets a connector kind
        // select exactly half of the list.
        const std::string connector =
            column < 2 ? "DP-" + std::to_string(i + 1) : "HDMI-A-" + std::to_string(i - 3);
        monitors.push_back(record("SIM 24" + std::to_string(i), "SN" + std::to_string(i), connector,
                                  QRect(column * 1920, row * 1080, 1920, 1080)));
    }
    return monitors;
}
const std::vector<MonitorRecord> EIGHT = eight();

// Takes the list by value, so the shared constant passed in keeps its geometry and only the copy
// loses it.
std::vector<MonitorRecord> without_geometry(std::vector<MonitorRecord> monitors) {
    for (MonitorRecord& monitor : monitors) monitor.geometry.reset();
    return monitors;
}

// Expected both when a sentence names no monitor and when it asks for all of them. The indices
// stay empty rather than listing every monitor, so the kind has to be read first.
MonitorSelection all() { return {}; }
// Indices count from zero while sentences count from one: "monitor 2" becomes {1}. The vectors are
// compared element by element, so their order matters too.
MonitorSelection some(std::vector<std::size_t> indices) { return {Kind::some, std::move(indices), {}}; }
MonitorSelection none(std::string reference) { return {Kind::no_match, {}, std::move(reference)}; }

// One row of the table. The list is held by pointer to avoid copying it into each row, so it must
// outlive the test run, as the namespace-scope constants do.
struct SelectionCase {
    // Becomes part of the generated test's name, so it must be unique in the table and use only
    // characters GoogleTest accepts there.
    const char* name;
    const std::vector<MonitorRecord>* monitors;
    std::string sentence;
    MonitorSelection expected;
};

// GoogleTest prints parameters through this operator; without it, a failing row would show up as a
// dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const SelectionCase& row) { return out << row.name; }

class SelectMonitorsTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(SelectMonitorsTest, FindsTheNamedMonitors) {
    const SelectionCase& row = GetParam();
    const MonitorSelection selection = select_monitors(row.sentence, *row.monitors);
    // Non-fatal checks, so one failing row reports every field that differs, along with its
    // sentence.
    EXPECT_EQ(selection.kind, row.expected.kind) << row.sentence;
    EXPECT_EQ(selection.indices, row.expected.indices) << row.sentence;
    EXPECT_EQ(selection.reference, row.expected.reference) << row.sentence;
}

const std::vector<MonitorRecord> THREE_UNPLACED = without_geometry(THREE);

// Some rows fix which rule wins when references are mixed. "monitor 1 and monitor 5" on three
// monitors yields no match at all, not a partial {0}, and "monitor 1 and all monitors" yields all.
// A position may cover several monitors: the middle of four columns is both inner ones, {2, 3, 4,
// 5}.
INSTANTIATE_TEST_SUITE_P(
    References, SelectMonitorsTest,
    testing::Values(
        // No reference: all, as always.
        SelectionCase{"NoReferenceOnOne", &ONE, "set the brightness to 40", all()},
        SelectionCase{"NoReferenceOnThree", &THREE, "make it brighter", all()},
        SelectionCase{"NoReferenceOnEight", &EIGHT, "power off", all()},
        SelectionCase{"TheMonitorAloneIsNoReference", &THREE, "turn the monitor off", all()},
        // A fixed command's own words are no reference.
        SelectionCase{"OsdSelectLeft", &THREE, "osd select left", all()},
        SelectionCase{"OsdSelectLeftWithScreen", &THREE, "OSD select left screen", all()},
        SelectionCase{"BrightnessMax", &THREE, "brightness max", all()},
        SelectionCase{"OsdSelectRightThenARealReference", &EIGHT, "osd select right on monitor 3", some({2})},
        // Model, serial, connector.
        SelectionCase{"WholeModel", &THREE, "dim the LG 27GL850 please", some({0})},
        SelectionCase{"ModelWordWithDigits", &THREE, "brightness 30 on the u2720q", some({1, 2})},
        SelectionCase{"ModelOnEight", &EIGHT, "power off sim 245", some({5})},
        SelectionCase{"Serial", &THREE, "contrast 20 for s3", some({2})},
        SelectionCase{"ConnectorName", &THREE, "brightness 10 on DP-1", some({1})},
        SelectionCase{"ConnectorKind", &THREE, "brightness 10 on the HDMI one", some({0})},
        SelectionCase{"DisplayPortKind", &THREE, "brightness 10 on displayport", some({1, 2})},
        SelectionCase{"HdmiOnEight", &EIGHT, "HDMI to 50", some({4, 5, 6, 7})},
        SelectionCase{"ConnectorOnEight", &EIGHT, "hdmi-a-2 off", some({5})},
        SelectionCase{"ModelIsNotMatchedInsideAWord", &THREE, "s30 brightness", all()},
        // Numbers and ordinals, in list order.
        SelectionCase{"MonitorTwo", &THREE, "brightness 40 on monitor 2", some({1})},
        SelectionCase{"ScreenOne", &ONE, "Screen 1 off", some({0})},
        SelectionCase{"DisplayEight", &EIGHT, "display 8 brighter", some({7})},
        SelectionCase{"SecondMonitor", &THREE, "the second monitor to 50", some({1})},
        SelectionCase{"FirstScreen", &EIGHT, "first screen off", some({0})},
        SelectionCase{"ThirdDisplayAsDigits", &EIGHT, "3rd display off", some({2})},
        SelectionCase{"LastMonitor", &EIGHT, "last monitor off", some({7})},
        SelectionCase{"TwoReferences", &EIGHT, "monitor 1 and monitor 4, brightness 20", some({0, 3})},
        SelectionCase{"Punctuation", &THREE, "power off (monitor 3).", some({2})},
        // Positions from the geometry.
        SelectionCase{"LeftScreen", &THREE, "power off the left screen", some({0})},
        SelectionCase{"RightMonitor", &THREE, "right monitor brightness 70", some({2})},
        SelectionCase{"MiddleDisplay", &THREE, "middle display contrast 10", some({1})},
        SelectionCase{"CenterMonitor", &THREE, "the center monitor off", some({1})},
        SelectionCase{"LeftHandScreen", &THREE, "the left hand screen off", some({0})},
        SelectionCase{"TopLeftOnEight", &EIGHT, "top left monitor off", some({0})},
        SelectionCase{"BottomOnEight", &EIGHT, "bottom screens? the bottom screen", some({1, 3, 5, 7})},
        SelectionCase{"MiddleOnEight", &EIGHT, "middle monitor", some({2, 3, 4, 5})},
        SelectionCase{"LeftOfOneIsIt", &ONE, "left monitor to 20", some({0})},
        SelectionCase{"TopInOneRowIsNoMonitor", &THREE, "top monitor off", none("top monitor")},
        SelectionCase{"LeftWithoutGeometry", &THREE_UNPLACED, "the left screen", none("left screen")},
        // All of them.
        SelectionCase{"AllMonitors", &THREE, "all monitors to 40", all()},
        SelectionCase{"EveryScreen", &EIGHT, "every screen off", all()},
        SelectionCase{"BothDisplays", &THREE, "both displays brighter", all()},
        SelectionCase{"AllOfTheScreens", &EIGHT, "All of the screens, please", all()},
        SelectionCase{"AllWithAnother", &THREE, "monitor 1 and all monitors", all()},
        // References that name no monitor, quoted as typed.
        SelectionCase{"MonitorFourOfThree", &THREE, "brightness 40 on Monitor 4", none("Monitor 4")},
        SelectionCase{"MonitorZero", &ONE, "monitor 0 off", none("monitor 0")},
        SelectionCase{"NinthOfEight", &EIGHT, "the ninth screen", none("ninth screen")},
        SelectionCase{"MissingConnector", &THREE, "DP-3 off", none("DP-3")},
        SelectionCase{"MissingKind", &THREE, "the VGA one", none("VGA")},
        SelectionCase{"OneMissingAmongFound", &THREE, "monitor 1 and monitor 5", none("monitor 5")}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST(NoMatchMessageTest, QuotesTheReferenceAndListsTheMonitors) {
    // The numbers in the message start at 1, so a listed number can be used as it stands in
    // "monitor 2".
    EXPECT_EQ(no_match_message("monitor 4", THREE),
              "\"monitor 4\" names no monitor; there are 3: 1. LG 27GL850 (serial S1) [HDMI-A-1, left], "
              "2. DELL U2720Q (serial S2) [DP-1, middle], 3. DELL U2720Q (serial S3) [DP-2, right].");
    // Without geometry the brackets hold the connector alone, with no trailing comma.
    EXPECT_EQ(no_match_message("left screen", THREE_UNPLACED),
              "\"left screen\" names no monitor; there are 3: 1. LG 27GL850 (serial S1) [HDMI-A-1], "
              "2. DELL U2720Q (serial S2) [DP-1], 3. DELL U2720Q (serial S3) [DP-2].");
    EXPECT_EQ(no_match_message("screen 2", ONE),
              "\"screen 2\" names no monitor; there is one: 1. DELL U2720Q (serial ABC123) [DP-1].");
    EXPECT_EQ(no_match_message("DP-1", {}), "\"DP-1\" names no monitor: no DDC/CI monitor found.");
}

TEST(PositionTest, NamesWhereEachMonitorSits) {
    EXPECT_EQ(position_of(0, ONE), "");
    EXPECT_EQ(position_of(0, THREE), "left");
    EXPECT_EQ(position_of(1, THREE), "middle");
    EXPECT_EQ(position_of(2, THREE), "right");
    EXPECT_EQ(position_of(0, EIGHT), "top left");
    // Index 3 is column 1, row 1, at (1920, 1080): neither the leftmost nor the rightmost column,
    // and the lower row. The row word appears only when there is more than one row, as the
    // single-row list above shows.
    EXPECT_EQ(position_of(3, EIGHT), "bottom middle");
    EXPECT_EQ(position_of(7, EIGHT), "bottom right");
    EXPECT_EQ(position_of(1, THREE_UNPLACED), "");
}

ScreenPlace screen(std::string model, std::string serial, QRect geometry) {
    return {std::move(model), std::move(serial), geometry};
}

TEST(PlaceOnDesktopTest, MatchesScreensByModelAndSerialAndOrdersLeftToRightThenTopToBottom) {
    // In the system's order: the right one first, then the left, then one below the left.
    const std::vector<MonitorRecord> listed = without_geometry(
        {record("DELL U2720Q", "S3", "DP-2", std::nullopt), record("DELL U2720Q", "S2", "DP-1", std::nullopt),
         record("LG 27GL850", "S1", "HDMI-A-1", std::nullopt)});
    // Listed in a different order from the monitors, so pairing by index would fail. The
    // lower-case model with a trailing space must still match S2.
    const std::vector<ScreenPlace> screens{screen("LG 27GL850", "", QRect(0, 1080, 1920, 1080)),
                                           screen("dell u2720q ", "S2", QRect(0, 0, 2560, 1440)),
                                           screen("DELL U2720Q", "S3", QRect(2560, 0, 2560, 1440))};
    // The left edges are 0 for S2, 0 for S1 and 2560 for S3. The tie at 0 is settled by the top
    // edge, 0 before 1080, giving S2, S1, S3.
    const std::vector<MonitorRecord> placed = place_on_desktop(listed, screens);
    // Fatal on purpose, because the lines below index into the result.
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].serial, "S2");
    EXPECT_EQ(placed[0].geometry, QRect(0, 0, 2560, 1440));
    // The screen without a serial is matched by its model, which no other monitor has.
    EXPECT_EQ(placed[1].serial, "S1");
    EXPECT_EQ(placed[1].geometry, QRect(0, 1080, 1920, 1080));
    EXPECT_EQ(placed[2].serial, "S3");
}

TEST(PlaceOnDesktopTest, KeepsTheSystemsOrderWhenAMonitorCannotBePlaced) {
    const std::vector<MonitorRecord> listed = without_geometry(THREE);
    // Two screens of the Dell model without serials: neither can be told to be S2 or S3.
    const std::vector<ScreenPlace> screens{screen("LG 27GL850", "S1", QRect(3000, 0, 1920, 1080)),
                                           screen("DELL U2720Q", "", QRect(0, 0, 1920, 1080)),
                                           screen("DELL U2720Q", "", QRect(1920, 0, 1920, 1080))};
    const std::vector<MonitorRecord> placed = place_on_desktop(listed, screens);
    ASSERT_EQ(placed.size(), 3u);
    // S1 stays first although its left edge, 3000, is the furthest right: one unplaced monitor is
    // enough to leave the list unsorted. It still receives its geometry.
    EXPECT_EQ(placed[0].serial, "S1");
    EXPECT_EQ(placed[0].geometry, QRect(3000, 0, 1920, 1080));
    EXPECT_FALSE(placed[1].geometry);
    EXPECT_FALSE(placed[2].geometry);
    // With no screens at all, the list comes back equal to the input.
    EXPECT_EQ(place_on_desktop(listed, {}), listed);
}

}  // namespace
