#include "ui/kelvo_row.h"

#include "qt_test_support.h"

namespace kelvo {
namespace {

class KelvoRowTest : public testing::QtBusTest {
  protected:
    void SetUp() override {
        QtBusTest::SetUp();
        qnet().newQueue("dev_ttyV0");
        row = std::make_unique<KelvoRow>(Json{{"portid", "zqk2ABCDE"}, {"commport", "ttyV0"}});
    }
    void TearDown() override {
        row.reset();
        QtBusTest::TearDown();
    }
    // Sends call messages through the row queue and runs one frame.
    void call(std::initializer_list<Json> calls) {
        for (const auto& msg : calls) qnet().put("row_ttyV0", msg);
        frame();
    }
    std::vector<Json> sent() { return taken("dev_ttyV0"); }

    std::unique_ptr<KelvoRow> row;
};

TEST_F(KelvoRowTest, QueueNamesComeFromThePortName) {
    EXPECT_EQ(row->rowqueue(), "row_ttyV0");
    EXPECT_EQ(row->fsmqueue(), "dev_ttyV0");
    EXPECT_TRUE(qnet().hasQueue("row_ttyV0"));
}

TEST_F(KelvoRowTest, ProgressShowsModulo101) {
    const std::vector<std::pair<double, double>> cases = {
        {0, 0}, {55, 55}, {100, 100}, {101, 0}, {105, 4}, {202, 0}, {-1, 100}, {12.5, 12.5}};
    for (const auto& [given, shown] : cases) {
        call({make_call("set_progress", Json::array({given}))});
        EXPECT_DOUBLE_EQ(row->progress(), shown) << "progress " << given;
    }
}

TEST_F(KelvoRowTest, UserNameIsCutTo21Characters) {
    call({make_call("set_username", Json::array({"abcdefghijklmnopqrstuvwxyz1234"}))});
    EXPECT_EQ(row->username(), "abcdefghijklmnopqrstu");
    // Characters, not bytes or UTF-16 units.
    call({make_call("set_username",
                    Json::array({"\xc3\xa9\xf0\x9f\x98\x80" + std::string(25, 'x')}))});
    EXPECT_EQ(row->username().toUcs4().size(), 21);
    EXPECT_TRUE(row->username().startsWith(QString::fromUtf8("\xc3\xa9\xf0\x9f\x98\x80")));
}

TEST_F(KelvoRowTest, EmptyOrMissingStatusKeepsThePreviousOne) {
    call({make_call("set_status", Json::array({"Connecting"}))});
    call({make_call("set_status", Json::array({""})),
          make_call("set_status", Json::array({nullptr})), make_call("set_status")});
    EXPECT_EQ(row->status(), "Connecting");
    call({make_call("set_status", Json::array({42}))});
    EXPECT_EQ(row->status(), "42");
}

TEST_F(KelvoRowTest, SerialShowsItsTextForm) {
    call({make_call("set_serial", Json::array({"zqk2ABCDE"}))});
    EXPECT_EQ(row->serial(), "zqk2ABCDE");
    call({make_call("set_serial", Json::array({12345}))});
    EXPECT_EQ(row->serial(), "12345");
}

TEST_F(KelvoRowTest, DataIsUnknownUntilReportedAndTakesOnlyItsThreeStates) {
    EXPECT_EQ(row->data(), "unknown");
    const std::vector<std::pair<Json, QString>> cases = {
        {"kept", "kept"}, {"uploaded", "uploaded"}, {"all of it", "uploaded"},
        {42, "uploaded"}, {"unknown", "uploaded"},  {"erased", "erased"},
    };
    for (const auto& [given, shown] : cases) {
        call({make_call("set_data", Json::array({given}))});
        EXPECT_EQ(row->data(), shown) << given.dump();
    }
}

TEST_F(KelvoRowTest, OneFrameTakesEveryCallInOrder) {
    call({make_call("set_status", Json::array({"A"})), make_call("set_progress", Json::array({10})),
          make_call("set_status", Json::array({"B"})),
          make_call("set_progress", Json::array({20}))});
    EXPECT_EQ(row->status(), "B");
    EXPECT_DOUBLE_EQ(row->progress(), 20);
}

TEST_F(KelvoRowTest, ABurstChangesEachShownValueOnceForTheLayout) {
    int status_changes = 0;
    int progress_changes = 0;
    QObject::connect(row.get(), &KelvoRow::statusChanged, [&] { ++status_changes; });
    QObject::connect(row.get(), &KelvoRow::progressChanged, [&] { ++progress_changes; });
    for (int i = 1; i <= 50; ++i) {
        qnet().put("row_ttyV0",
                   make_call("set_status", Json::array({"step " + std::to_string(i)})));
        qnet().put("row_ttyV0", make_call("set_progress", Json::array({i})));
    }
    frame();
    EXPECT_EQ(status_changes, 1);
    EXPECT_EQ(progress_changes, 1);
    EXPECT_EQ(row->status(), "step 50");
    // Outside a drain every change is told at once.
    row->set_progress(7);
    EXPECT_EQ(progress_changes, 2);
}

TEST_F(KelvoRowTest, UnknownOrMalformedCallsAreIgnored) {
    call({Json{{"nofn", 1}}, make_call("no_such_operation", Json::array({1})),
          make_call("set_progress", Json::array({"not a number"})),
          make_call("set_status", Json::array({"still here"}))});
    EXPECT_EQ(row->status(), "still here");
    EXPECT_DOUBLE_EQ(row->progress(), 0);
}

TEST_F(KelvoRowTest, NamedArgumentsWork) {
    call({make_call("set_hr_status", Json::array(), Json{{"is_en", true}, {"is_paired", true}})});
    EXPECT_EQ(row->hr_en(), true);
    EXPECT_TRUE(row->hr_toggle()->state());
}

TEST_F(KelvoRowTest, StatusSpinnerStartsAndStopsOnce) {
    EXPECT_FALSE(row->status_spinning());
    EXPECT_DOUBLE_EQ(row->status_prog_alpha(), 0.2);
    call({make_call("set_status_spinner", Json::array({true}))});
    EXPECT_TRUE(row->status_spinning());
    EXPECT_DOUBLE_EQ(row->status_prog_alpha(), 1.0);
    call({make_call("set_status_spinner", Json::array({false}))});
    EXPECT_FALSE(row->status_spinning());
    EXPECT_DOUBLE_EQ(row->status_prog_alpha(), 0.2);
}

TEST_F(KelvoRowTest, HeartRateSpinnerColourFollowsHrEn) {
    // Hidden feature: the spinner turns invisibly.
    row->set_hr_spinner(true);
    EXPECT_TRUE(row->hr_spinning());
    EXPECT_DOUBLE_EQ(row->hr_prog_alpha(), 0.0);
    row->set_hr_spinner(false);

    row->set_hr_status(false, false);
    row->set_hr_spinner(true);
    EXPECT_DOUBLE_EQ(row->hr_prog_alpha(), 1.0);
    EXPECT_EQ(row->hr_prog_color(), QColor::fromRgbF(0.23f, 0.67f, 0.85f, 1.0f));
    row->set_hr_spinner(false);
    EXPECT_FALSE(row->hr_spinning());
    EXPECT_DOUBLE_EQ(row->hr_prog_alpha(), 0.2);
    EXPECT_EQ(row->hr_prog_color(), QColor::fromRgbF(1, 1, 1, 0.2f));
}

TEST_F(KelvoRowTest, HeartRateStatusThatIsNotEnabledStopsTheSpinner) {
    row->set_hr_status(true, false);
    row->set_hr_spinner(true);
    row->set_hr_status(true, true);
    EXPECT_TRUE(row->hr_spinning());
    row->set_hr_status(false, false);
    EXPECT_FALSE(row->hr_spinning());
}

TEST_F(KelvoRowTest, HeartRatePressRules) {
    struct Case {
        std::optional<bool> hr_en;
        bool spinning;
        bool sends;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, false}, {false, false, false},
        {false, true, true},          {true, false, true},         {true, true, true},
    };
    for (const auto& c : cases) {
        row->set_hr_status(c.hr_en, false);
        if (c.spinning) row->set_hr_spinner(true);
        row->on_hr_toggle();
        const auto out = sent();
        const std::string label = (c.hr_en ? (*c.hr_en ? "true" : "false") : "none") +
                                  std::string(c.spinning ? " spinning" : "");
        if (c.sends) {
            ASSERT_EQ(out.size(), 1u) << label;
            EXPECT_EQ(out[0], Json({{"fn", "hr_toggled"}})) << label;
        } else {
            EXPECT_TRUE(out.empty()) << label;
        }
        row->set_hr_spinner(false);
    }
}

TEST_F(KelvoRowTest, HeartRateStatusDrivesTheToggle) {
    EXPECT_DOUBLE_EQ(row->hr_toggle()->alpha(), 0.0);  // hidden until the state machine says
    call({make_call("set_hr_status", Json::array({true, true}))});
    EXPECT_DOUBLE_EQ(row->hr_toggle()->alpha(), 1.0);
    EXPECT_EQ(row->hr_toggle()->en(), true);
    EXPECT_TRUE(row->hr_toggle()->state());
    call({make_call("set_hr_status")});
    EXPECT_EQ(row->hr_en(), false);
    EXPECT_FALSE(row->hr_toggle()->state());
}

TEST_F(KelvoRowTest, FlashButtonAlphaFollowsFlashidEn) {
    const std::vector<std::pair<Json, double>> cases = {{nullptr, 0.0}, {true, 1.0}, {false, 0.2}};
    for (const auto& [en, alpha] : cases) {
        call({make_call("set_flashid_en", Json::array({en}))});
        EXPECT_DOUBLE_EQ(row->flashid_alpha(), alpha) << en;
        EXPECT_EQ(row->flashid_color(), QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha))) << en;
    }
}

TEST_F(KelvoRowTest, FlashPressOnlyWhenEnabled) {
    for (const Json& en : {Json(nullptr), Json(false)}) {
        row->set_flashid_en(en.is_null() ? std::nullopt : std::optional<bool>(false));
        row->on_flashid_press();
        EXPECT_TRUE(sent().empty()) << en;
        EXPECT_FALSE(row->flashid_blinking());
    }
    row->set_flashid_en(true);
    row->on_flashid_press();
    EXPECT_EQ(sent(), (std::vector<Json>{{{"fn", "do_flashid"}, {"args", {5}}}}));
    EXPECT_TRUE(row->flashid_blinking());
    EXPECT_EQ(row->flashid_icon(), "flashing");
    EXPECT_TRUE(row->flash_pending());
}

TEST_F(KelvoRowTest, FlashEndsAfterFiveSecondsOrWhenStopped) {
    row->set_flashid_en(true);
    row->start_flash();
    row->stop_flash();
    EXPECT_FALSE(row->flashid_blinking());
    EXPECT_EQ(row->flashid_icon(), "idle");
    EXPECT_FALSE(row->flash_pending());
    EXPECT_EQ(row->flashid_color(), QColor::fromRgbF(1, 1, 1, 1));
    // A new flash while one runs restarts the end.
    row->start_flash();
    row->start_flash();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(row->flash_pending());
}

TEST_F(KelvoRowTest, DisablingTheFlashButtonCancelsTheBlinkButNotTheEnd) {
    row->set_flashid_en(true);
    row->start_flash();
    row->set_flashid_en(false);
    EXPECT_FALSE(row->flashid_blinking());
    EXPECT_EQ(row->flashid_icon(), "flashing");
    EXPECT_TRUE(row->flash_pending());
}

TEST_F(KelvoRowTest, ARetiredRowTakesNoMoreMessages) {
    row->retire();
    qnet().put("row_ttyV0", make_call("set_status", Json::array({"late"})));
    frame();
    EXPECT_EQ(row->status(), "");
    EXPECT_TRUE(qnet().peek("row_ttyV0").has_value());
}

TEST(RecordPortname, CommportElsePortId) {
    EXPECT_EQ(record_portname(Json{{"portid", "zqk2ABCDE"}, {"commport", "/dev/ttyUSB0"}}),
              "/dev/ttyUSB0");
    EXPECT_EQ(record_portname(Json{{"portid", "COM7"}}), "COM7");
    EXPECT_EQ(record_portname(Json("COM3")), "COM3");
}

}  // namespace
}  // namespace kelvo
