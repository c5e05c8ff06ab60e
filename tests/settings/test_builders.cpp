// The settings field builders of the configuration frame, each bound to a real settings folder
// in a temporary store: shown values, defaults stored at once, every change stored.
#include "SettingsTestSupport.h"

#include "Generics/Parameters.h"
#include "settings/AppConfig.h"
#include "settings/EditNumeric.h"
#include "settings/SettingsWidgets.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QtTest>

#include <filesystem>

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

// A stored value's name is also the object name of the field that edits it, so the same constant
// serves both Field and StoredValues.
const char *const kRepeat = "refresh-users-timer-periodically-repetitions";
const char *const kStart = "refresh-users-timer-periodically-start-time";

// The "+" and "-" tabs are included, so one comparison checks the entries, their order and the two
// command tabs.
QStringList TabTitles(const QTabWidget *tc) {
    QStringList titles;
    for (int i = 0; i < tc->count(); ++i)
        titles << tc->tabText(i);
    return titles;
}

// Empty and repeated items are kept as they stand, which the list field's rows depend on.
QStringList Items(const QComboBox *box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

// Each test builds fields on a frame and compares three things: what was passed in, what the field
// shows and what the store holds. A second NewFrame in the same test plays the next start of the
// program, because the store outlives the frame.
class BuildersTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::ScopedRegistryRoot> root_;
    // Declared after the store's root, so it is also destroyed before it.
    std::unique_ptr<TFAppConfig> frame_;

    // Replaces the earlier frame, so references and field pointers taken from that one are dead
    // after this call. The hooks are set before any builder runs, because some defaults are made
    // from the local address.
    TFAppConfig &NewFrame() {
        frame_ = std::make_unique<TFAppConfig>();
        frame_->SetHooks(LoopbackHooks());
        return *frame_;
    }
    // Looks in the current frame only. A missing field aborts the whole program, so callers can
    // use the result without a null check.
    template <class T> T *Field(const char *name) {
        T *w = frame_->findChild<T *>(QString::fromLatin1(name));
        if (w == nullptr)
            qFatal("no field %s", name);
        return w;
    }

private slots:
    // QtTest runs this before each test function, and before each row of one with data, so no
    // stored value passes from one case to the next.
    void init() {
        root_ = std::make_unique<testsupport::ScopedRegistryRoot>();
        InitSettingsIdentity();
    }
    void cleanup() {
        // The frame goes first, while the temporary store it is bound to still exists.
        frame_.reset();
        root_.reset();
    }

    void scheduleFirstBuild() {
        Store("refresh-users-timer-periodically-descripcio", "old text");
        TFAppConfig &f = NewFrame();
        // The last two arguments are the default repetition in hours and minutes: 4 and 0 are
        // stored as 4 * 60 + 0 = 240 minutes.
        f.TimerPeriodically_Afegir(QStringLiteral("refresh-users"), QStringLiteral("Refresh users"), 4, 0);
        const auto values = StoredValues();
        // Three values in all: start, repetition and description. The description seeded above is
        // overwritten, not kept beside a new one.
        QCOMPARE(values.size(), size_t(3));
        QCOMPARE(values.at(kStart).integer, 0);
        QCOMPARE(values.at(kRepeat).integer, 240);
        // Written on every build, in the caller's case; the heading shows it in upper case.
        QCOMPARE(values.at("refresh-users-timer-periodically-descripcio").text, std::string("Refresh users"));
        QCOMPARE(f.panelSettings().size(), size_t(1));
        QFrame *panel = f.panelSettings().front();
        QCOMPARE(panel->height(), 76);
        auto *heading = panel->findChildren<QLabel *>().value(0);
        QCOMPARE(heading->text(), QStringLiteral("REFRESH USERS"));
        QVERIFY(heading->font().bold());
        // fromRgba reads the number as alpha, red, green, blue: fully opaque, with green at 128
        // and no red or blue.
        QCOMPARE(heading->palette().color(QPalette::WindowText), QColor::fromRgba(0xFF008000));
        QCOMPARE(Field<QTimeEdit>(kStart)->time(), QTime(0, 0));
        QCOMPARE(Field<QTimeEdit>(kRepeat)->time(), QTime(4, 0));
    }

    void storedRepetition_data() {
        QTest::addColumn<QString>("stored"); // "" absent, "t:..." a text value, else an integer
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("after");
        QTest::newRow("absent") << ""
                                << "04:00" << 240;
        QTest::newRow("ninety") << "90"
                                << "01:30" << 90;
        QTest::newRow("zero stays until changed") << "0"
                                                  << "00:00" << 0;
        // The highest value accepted, as 23 * 60 + 59 = 1439.
        QTest::newRow("last minute of the day") << "1439"
                                                << "23:59" << 1439;
        // 1500 minutes would be 25:00, which a time field cannot show. The default replaces it; it
        // is not cut to 23:59.
        QTest::newRow("beyond the day") << "1500"
                                        << "04:00" << 240;
        QTest::newRow("negative") << "-5"
                                  << "04:00" << 240;
        // A text value is not converted, even though "90" would be a valid number; the default is
        // taken and stored.
        QTest::newRow("text instead of a number") << "t:90"
                                                  << "04:00" << 240;
    }
    void storedRepetition() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(int, after);
        // The two-character mark is cut off, so "t:90" stores the text "90" where a plain "90"
        // stores an integer.
        if (stored.startsWith(QLatin1String("t:")))
            Store(kRepeat, stored.mid(2).toStdString());
        else if (!stored.isEmpty())
            StoreInteger(kRepeat, stored.toInt());
        NewFrame().TimerPeriodically_Afegir(QStringLiteral("refresh-users"), QStringLiteral("Refresh users"),
                                            4, 0);
        QCOMPARE(Field<QTimeEdit>(kRepeat)->text(), shown);
        const auto values = StoredValues();
        // The type is checked as well as the number, since the text row must end up replaced by an
        // integer value.
        QCOMPARE(values.at(kRepeat).type, TAPIRegistry::TValueType::Integer);
        QCOMPARE(values.at(kRepeat).integer, after);
    }

    void timeBelowTheMinimumIsRaised() {
        // The stored zero is accepted when the field is built; the minimum of one minute applies
        // to later changes.
        StoreInteger(kRepeat, 0);
        NewFrame().TimerPeriodically_Afegir(QStringLiteral("refresh-users"), QStringLiteral("Refresh users"),
                                            4, 0);
        auto *repeat = Field<QTimeEdit>(kRepeat);
        // Moves the field away from 00:00 first, so that setting midnight below is a real change
        // and is handled as one.
        repeat->setTime(QTime(2, 0));
        QCOMPARE(StoredValues().at(kRepeat).integer, 120);
        repeat->setTime(QTime(0, 0));
        // The raised time must reach both the field and the store: 00:00 becomes 00:01, stored as
        // 1.
        QCOMPARE(repeat->time(), QTime(0, 1));
        QCOMPARE(StoredValues().at(kRepeat).integer, 1);
        // The start time may be midnight.
        auto *start = Field<QTimeEdit>(kStart);
        start->setTime(QTime(1, 15));
        // 01:15 is 1 * 60 + 15 = 75 minutes.
        QCOMPARE(StoredValues().at(kStart).integer, 75);
        start->setTime(QTime(0, 0));
        QCOMPARE(start->time(), QTime(0, 0));
        QCOMPARE(StoredValues().at(kStart).integer, 0);
    }

    // A click anywhere on a digit selects that digit's section: typing 03 after a click on the
    // right half of the second hour digit of 04:00 gives 03:00, not 04:03.
    void aClickOnADigitSelectsItsSection_data() {
        // Index 2 is the colon, so the digits are at 0, 1, 3 and 4.
        QTest::addColumn<int>("digit"); // index of the character in "04:00"
        QTest::addColumn<bool>("rightHalf");
        QTest::addColumn<QTime>("after");
        QTest::newRow("first hour digit, left") << 0 << false << QTime(3, 0);
        QTest::newRow("first hour digit, right") << 0 << true << QTime(3, 0);
        QTest::newRow("second hour digit, left") << 1 << false << QTime(3, 0);
        QTest::newRow("second hour digit, right") << 1 << true << QTime(3, 0);
        // With the minutes selected, typing 03 leaves the hour alone: 04:00 becomes 04:03.
        QTest::newRow("first minute digit, left") << 3 << false << QTime(4, 3);
        QTest::newRow("second minute digit, right") << 4 << true << QTime(4, 3);
    }
    void aClickOnADigitSelectsItsSection() {
        QFETCH(int, digit);
        QFETCH(bool, rightHalf);
        QFETCH(QTime, after);
        TFAppConfig &f = NewFrame();
        f.TimerPeriodically_Afegir(QStringLiteral("refresh-users"), QStringLiteral("Refresh users"), 4, 0);
        // Shown so that the line edit has its real size and the positions measured below match
        // where the clicks land.
        f.show();
        auto *repeat = Field<QTimeEdit>(kRepeat);
        QCOMPARE(repeat->text(), QStringLiteral("04:00"));
        auto *text = repeat->findChild<QLineEdit *>();
        // The middle of a character is where the nearest cursor position changes to the next one.
        const int y = text->height() / 2;
        int middle = -1;
        // Walks right pixel by pixel to the first x whose nearest cursor position lies behind the
        // digit. For digit 1 that is the first x that gives position 2.
        for (int x = 0; x < text->width() && middle < 0; ++x)
            if (text->cursorPositionAt(QPoint(x, y)) == digit + 1)
                middle = x;
        // Fails when no such x was found (-1), and keeps middle - 2 inside the field for the
        // left-half click.
        QVERIFY(middle > 1);
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(rightHalf ? middle + 1 : middle - 2, y));
        QTest::keyClicks(repeat, QStringLiteral("03"));
        QCOMPARE(repeat->time(), after);
        // 03:00 is stored as 180 and 04:03 as 243.
        QCOMPARE(StoredValues().at(kRepeat).integer, after.hour() * 60 + after.minute());
    }

    void repeatedTimer() {
        // 0 hours and 15 minutes are stored as 15.
        NewFrame().TimerRepeatedly_Afegir(QStringLiteral("poll"), QStringLiteral("Poll devices"), 0, 15);
        QCOMPARE(StoredValues().at("poll-timer-repeatedly-frequency").integer, 15);
        QCOMPARE(StoredString("poll-timer-repeatedly-descripcio"), std::string("Poll devices"));
    }

    void listField_data() {
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("stored"); // "-" absent
        QTest::addColumn<QStringList>("expectedItems");
        QTest::addColumn<int>("selected");
        // The final semicolon yields a third, empty item. An absent value reads as empty text and
        // so selects that item, index 2.
        QTest::newRow("empty last item, nothing stored") << "Basic;Bearer;"
                                                         << "-" << QStringList{"Basic", "Bearer", ""} << 2;
        QTest::newRow("stored second name") << "Basic;Bearer;"
                                            << "Bearer" << QStringList{"Basic", "Bearer", ""} << 1;
        // The match is not left at the first hit: "A" is at 0 and at 2, and 2 is selected.
        QTest::newRow("last equal item wins") << "A;B;A"
                                              << "A" << QStringList{"A", "B", "A"} << 2;
        // A stored name outside the list selects nothing, and it is not replaced by a default.
        QTest::newRow("no item matches") << "A;B"
                                         << "Z" << QStringList{"A", "B"} << -1;
    }
    void listField() {
        QFETCH(QString, items);
        QFETCH(QString, stored);
        QFETCH(QStringList, expectedItems);
        QFETCH(int, selected);
        if (stored != QLatin1String("-"))
            Store("svc-api-type", stored.toStdString());
        NewFrame().API_BasicAuthenticator(QStringLiteral("svc"), QStringLiteral("Service"), items, 0,
                                          QString(), QStringLiteral("-api-url"), QStringLiteral("URL"),
                                          QStringLiteral("-api-username"), QStringLiteral("User"),
                                          QStringLiteral("-api-password"), QStringLiteral("Password"));
        auto *box = Field<QComboBox>("svc-api-type");
        QCOMPARE(Items(box), expectedItems);
        QCOMPARE(box->currentIndex(), selected);
        // Building writes nothing to the list's value.
        QCOMPARE(IsStored("svc-api-type"), stored != QLatin1String("-"));
        // In the row where "Bearer" is stored the box already stands at 1, so nothing changes
        // there, and the check below holds through the value stored before.
        box->setCurrentIndex(1);
        QCOMPARE(QString::fromStdString(StoredString("svc-api-type")), expectedItems.at(1));
    }

    void basicAuthenticatorFields() {
        TFAppConfig &f = NewFrame();
        // The empty item list means that no type box is built. The 40 is extra panel height for
        // the description text.
        f.API_BasicAuthenticator(QStringLiteral("svc"), QStringLiteral("Service"), QString(), 40,
                                 QStringLiteral("Credentials of the remote service."),
                                 QStringLiteral("-api-url"), QStringLiteral("URL"),
                                 QStringLiteral("-api-basic-auth-username"), QStringLiteral("User"),
                                 QStringLiteral("-api-basic-auth-password"), QStringLiteral("Password"));
        QCOMPARE(f.panelSettings().front()->height(), 116 + 40);
        // The address default is stored at once, while the user name and password stay absent
        // until something is typed.
        QCOMPARE(StoredString("svc-api-url"), std::string("https://"));
        QVERIFY(!IsStored("svc-api-basic-auth-username"));
        QVERIFY(!IsStored("svc-api-basic-auth-password"));
        QVERIFY(f.findChild<QComboBox *>() == nullptr);

        // Shown in plain text and then edited, the password still stores its scrambled form.
        auto *password = Field<QLineEdit>("svc-api-basic-auth-password");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QTest::mouseClick(Field<QToolButton>("svc-api-basic-auth-password_show"), Qt::LeftButton);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(password, QStringLiteral("s3cret"));
        const std::string stored = StoredString("svc-api-basic-auth-password");
        QVERIFY(stored != "s3cret");
        // Compared after unscrambling: the plain text must come back, while the check above makes
        // sure it was not stored as typed.
        QCOMPARE(Unscrambled(stored), std::string("s3cret"));

        // A character the scrambler cannot keep: nothing is stored and the field says why.
        password->insert(QString::fromUtf8("\u20AC"));
        QCOMPARE(Unscrambled(StoredString("svc-api-basic-auth-password")), std::string("s3cret"));
        QCOMPARE(password->toolTip(), TFAppConfig::kSecretRefusedText);
        // Removing the refused character leaves "s3cret", which can be stored again, so the
        // explanation disappears.
        QTest::keyClick(password, Qt::Key_Backspace);
        QVERIFY(password->toolTip().isEmpty());
        QCOMPARE(Unscrambled(StoredString("svc-api-basic-auth-password")), std::string("s3cret"));

        // The stored password is shown unscrambled at the next build.
        auto &again = NewFrame();
        again.API_BasicAuthenticator(QStringLiteral("svc"), QStringLiteral("Service"), QString(), 0,
                                     QString(), QStringLiteral("-api-url"), QStringLiteral("URL"),
                                     QStringLiteral("-api-basic-auth-username"), QStringLiteral("User"),
                                     QStringLiteral("-api-basic-auth-password"), QStringLiteral("Password"));
        QCOMPARE(Field<QLineEdit>("svc-api-basic-auth-password")->text(), QStringLiteral("s3cret"));
    }

    void checkBox_data() {
        QTest::addColumn<QString>("stored"); // "" absent, "t:..." a text value, else an integer
        QTest::addColumn<bool>("byDefault");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("after");
        QTest::newRow("absent takes the default") << "" << true << true << 1;
        QTest::newRow("stored zero") << "0" << true << false << 0;
        // Any non-zero number counts as checked, and building the box does not normalise it: 7
        // stays 7 until the box is changed.
        QTest::newRow("stored non-zero") << "7" << false << true << 7;
        // Text where a number is expected counts as absent, so the default is taken and written
        // over it as 0.
        QTest::newRow("unreadable takes the default") << "t:yes" << false << false << 0;
    }
    void checkBox() {
        QFETCH(QString, stored);
        QFETCH(bool, byDefault);
        QFETCH(bool, checked);
        QFETCH(int, after);
        if (stored.startsWith(QLatin1String("t:")))
            Store("sync-deletes", stored.mid(2).toStdString());
        else if (!stored.isEmpty())
            StoreInteger("sync-deletes", stored.toInt());
        NewFrame().API_FieldBool(QStringLiteral("sync-deletes"), QStringLiteral("Deletes"),
                                 QStringLiteral("Delete inactive workers"), byDefault);
        auto *box = Field<QCheckBox>("sync-deletes");
        QCOMPARE(box->text(), QStringLiteral("Delete inactive workers"));
        QCOMPARE(box->isChecked(), checked);
        QCOMPARE(StoredValues().at("sync-deletes").type, TAPIRegistry::TValueType::Integer);
        QCOMPARE(StoredValues().at("sync-deletes").integer, after);
        box->toggle();
        // A change writes plain 0 or 1: the stored 7 becomes 0 when unchecked, and the stored 0
        // becomes 1.
        QCOMPARE(StoredValues().at("sync-deletes").integer, checked ? 0 : 1);
    }

    void pathFieldCreatesTheDefaultFolder() {
        testsupport::TempDir dir;
        // Two missing levels, so the builder has to create the parent folder as well.
        const fs::path folder = dir.path() / "exports" / "daily";
        const fs::path file = dir.path() / "logs" / "sync.log";
        TFAppConfig &f = NewFrame();
        f.API_OpenDialogField(QStringLiteral("export-folder"), QStringLiteral("Export folder"),
                              QString::fromStdString(folder.string()),
                              TOpenDialog_File_or_Directory::OD_Directory);
        f.API_OpenDialogField(QStringLiteral("log-file"), QStringLiteral("Log file"),
                              QString::fromStdString(file.string()), TOpenDialog_File_or_Directory::OD_File);
        QVERIFY(fs::is_directory(folder));
        QCOMPARE(StoredString("export-folder"), folder.string());
        QCOMPARE(Field<TPathButton>("export-folder")->Path(), QString::fromStdString(folder.string()));
        QCOMPARE(f.panelSettings().front()->height(), 72);
        // A file field gets the folder that is to hold the file, never a folder named like it.
        QVERIFY(fs::is_directory(file.parent_path()));
        QVERIFY(!fs::exists(file));
        QCOMPARE(StoredString("log-file"), file.string());

        // A stored path is shown as it is and no default folder is made.
        Store("other-folder", "/stored/elsewhere");
        // The value was stored after the frame was made but before this field is built, which is
        // when the builder reads it.
        const fs::path unused = dir.path() / "unused";
        f.API_OpenDialogField(QStringLiteral("other-folder"), QStringLiteral("Other"),
                              QString::fromStdString(unused.string()),
                              TOpenDialog_File_or_Directory::OD_Directory);
        QCOMPARE(Field<TPathButton>("other-folder")->Path(), QStringLiteral("/stored/elsewhere"));
        QVERIFY(!fs::exists(unused));

        // The folder chooser stores what the operator picks.
        const fs::path picked = dir.path() / "picked";
        fs::create_directory(picked);
        // The click returns with the chooser still open, so the chooser can be found among the
        // frame's children and answered here without a TModalAnswerer.
        QTest::mouseClick(Field<TPathButton>("export-folder"), Qt::LeftButton);
        auto *dialog = f.findChild<QFileDialog *>(QStringLiteral("OpenDialog_Directory"));
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Directory"));
        // Both in Qt's form (Windows paths have backslashes in std::filesystem, slashes in Qt).
        QCOMPARE(QDir(dialog->directory()).absolutePath(),
                 QDir(QString::fromStdString(folder.string())).absolutePath());
        dialog->setDirectory(QString::fromStdString(dir.path().string()));
        dialog->selectFile(QString::fromStdString(picked.string()));
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, as the Open button does
        // The store and the button both take the picked folder, replacing the default written when
        // the field was built.
        QCOMPARE(StoredString("export-folder"), picked.string());
        QCOMPARE(Field<TPathButton>("export-folder")->Path(), QString::fromStdString(picked.string()));
    }

    void multiIPPortAddAndRemove() {
        for (int i = 1; i <= 3; ++i) {
            Store("cams-api-ip-" + std::to_string(i), "10.0.0." + std::to_string(i));
            Store("cams-api-port-" + std::to_string(i), "90" + std::to_string(i));
        }
        {
            TFAppConfig &f = NewFrame();
            f.API_Multi_IPPort(QStringLiteral("cams"), QStringLiteral("Cameras"), QStringLiteral("in;out"));
            auto *tc = Field<QTabWidget>("cams");
            // One tab for each stored entry, then the two command tabs: the entries are at 0 to 2,
            // "+" at 3 and "-" at 4.
            QCOMPARE(TabTitles(tc), (QStringList{"1", "2", "3", "+", "-"}));
            QCOMPARE(tc->height(), 96);
            QVERIFY(f.panelSettings().empty()); // a tab control is not a settings panel
            QCOMPARE(Field<QLineEdit>("cams-api-ip-2")->text(), QStringLiteral("10.0.0.2"));
            QVERIFY(f.findChild<QComboBox *>(QStringLiteral("cams-api-type-3")) != nullptr);

            // Selecting the tab is the command itself: it removes the last entry and then returns
            // to the first one.
            tc->setCurrentIndex(4); // "-"
            QCOMPARE(TabTitles(tc), (QStringList{"1", "2", "+", "-"}));
            QCOMPARE(tc->currentIndex(), 0);
            // Removal empties the address alone. The port stays stored, which is why it returns
            // when entry 3 is added again below.
            QCOMPARE(StoredString("cams-api-ip-3"), std::string());
            QCOMPARE(StoredString("cams-api-port-3"), std::string("903"));
        }
        {
            TFAppConfig &f = NewFrame();
            f.API_Multi_IPPort(QStringLiteral("cams"), QStringLiteral("Cameras"), QString());
            auto *tc = Field<QTabWidget>("cams");
            // The emptied address of entry 3 ends the list, although its port is still stored.
            QCOMPARE(TabTitles(tc), (QStringList{"1", "2", "+", "-"}));

            // With two entries "+" is at index 2. The new entry takes that index and becomes the
            // current tab, which pushes "+" to 3.
            tc->setCurrentIndex(2); // "+"
            QCOMPARE(TabTitles(tc), (QStringList{"1", "2", "3", "+", "-"}));
            QCOMPARE(tc->currentIndex(), 2);
            // The new entry's key gets its default; its other values come back.
            QCOMPARE(StoredString("cams-api-ip-3"), std::string("192.168.1.10"));
            QCOMPARE(Field<QLineEdit>("cams-api-port-3")->text(), QStringLiteral("903"));
        }
    }

    void multiEntryKeepsItsFirstEntry() {
        TFAppConfig &f = NewFrame();
        f.API_Multi_OAuth2(QStringLiteral("idp"), QStringLiteral("Identity providers"), QString());
        auto *tc = Field<QTabWidget>("idp");
        // An empty store still gives one entry, so the control has a page to show from the start.
        QCOMPARE(TabTitles(tc), (QStringList{"1", "+", "-"}));
        QCOMPARE(tc->height(), 179);
        // rfind from position 0 matches at the very start only, so this checks the prefix and
        // leaves the rest of the default open.
        QVERIFY(StoredString("idp-api-url-1").rfind("https://", 0) == 0);
        tc->setCurrentIndex(2); // "-" with one entry left
        QCOMPARE(TabTitles(tc), (QStringList{"1", "+", "-"}));
        // The refused removal must not leave "-" as the current tab, as it has no entry behind it.
        QCOMPARE(tc->currentIndex(), 0);

        tc->setCurrentIndex(1); // "+"
        QCOMPARE(TabTitles(tc), (QStringList{"1", "2", "+", "-"}));
        auto *secret = Field<QLineEdit>("idp-api-oauth2-client-secret-2");
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        secret->setText(QStringLiteral("xyz"));
        // The entry's number is part of the value's name, so the secret of entry 2 is kept apart
        // from that of entry 1.
        QCOMPARE(Unscrambled(StoredString("idp-api-oauth2-client-secret-2")), std::string("xyz"));
        // Without a name the entry ends the list at the next build.
        TFAppConfig &next = NewFrame();
        next.API_Multi_OAuth2(QStringLiteral("idp"), QStringLiteral("Identity providers"), QString());
        // The secret stored for entry 2 does not keep that entry in the list.
        QCOMPARE(TabTitles(Field<QTabWidget>("idp")), (QStringList{"1", "+", "-"}));
    }

    void otherBuildersWriteTheirValues() {
        TFAppConfig &f = NewFrame();
        f.XData_Afegir(QStringLiteral("xd"), QStringLiteral("XData"), QStringLiteral("/x"), 30, true);
        f.XData_Afegir(QStringLiteral("xr"), QStringLiteral("XData remote"), QStringLiteral("/r"), 10, false);
        // The database form takes the type, the name and the port, in that order; the user
        // defaults to root and the password is left unstored.
        f.XData_Afegir(QStringLiteral("db"), QStringLiteral("Database"), QStringLiteral("/d"),
                       QStringLiteral("mysql"), QStringLiteral("access"), QStringLiteral("3306"), 60);
        f.API_OAuth2(QStringLiteral("oa"), QStringLiteral("OAuth"), QString());
        f.API_Field(QStringLiteral("site"), QStringLiteral("Site"), QStringLiteral("north"));
        // "3x5" is reduced to its digits, "35", and then cut to the length of 1, which leaves "3".
        f.API_FieldNumeric(QStringLiteral("retries"), QStringLiteral("Retries"), QStringLiteral("3x5"), 1);
        // The height is given as a fraction and used in whole pixels: 40.4 becomes 40.
        QFrame *own = f.API_Panel(QStringLiteral("Own panel"), 40.4);

        QCOMPARE(StoredString("xd-xdata-ip"), std::string("127.0.0.1"));
        QCOMPARE(StoredString("xd-xdata-port"), std::string("8989"));
        QCOMPARE(StoredString("xd-xdata-descripcio"), std::string("XData"));
        QCOMPARE(StoredString("xd-xdata-url"), std::string("/x"));
        QCOMPARE(StoredValues().at("xd-xdata-control-interval-seg").integer, 30);
        QCOMPARE(StoredString("xr-xdata-ip"), std::string(kTestLocalIP));
        QCOMPARE(StoredString("xr-xdata-port"), std::string("2001"));
        QCOMPARE(StoredString("db-xdata-database-user"), std::string("root"));
        QVERIFY(!IsStored("db-xdata-database-password"));
        QCOMPARE(StoredString("db-xdata-database-type"), std::string("mysql"));
        QCOMPARE(StoredString("db-xdata-database-name"), std::string("access"));
        QCOMPARE(StoredString("db-xdata-database-port"), std::string("3306"));
        QCOMPARE(StoredString("oa-api-url"), std::string("https://"));
        QCOMPARE(Field<QLineEdit>("oa-api-oauth2-client-secret")->echoMode(), QLineEdit::Password);
        QCOMPARE(StoredString("site"), std::string("north"));
        // A numeric default is stored in its constrained form.
        QCOMPARE(StoredString("retries"), std::string("3"));

        // Panels in creation order; the caller places its own.
        QCOMPARE(f.panelSettings().size(), size_t(7));
        // The seven panels are the three XData ones, OAuth, Site, Retries and this one, which was
        // created last.
        QCOMPARE(f.panelSettings().back(), own);
        QCOMPARE(own->height(), 40);
        // isHidden reports the panel's own state, so the check works although the frame itself is
        // not shown.
        QVERIFY(own->isHidden());
        f.PlaceInComponents(own);
        QVERIFY(!own->isHidden());

        // The service refresh enables every panel; closing frees them.
        for (QFrame *p : f.panelSettings())
            p->setEnabled(false);
        // The panels were disabled just above, so finding them enabled proves that the refresh did
        // it. The service's state is read in the background, hence the wait before the check.
        f.Btn_ServiceClick(nullptr);
        QVERIFY(WaitFor([&] { return !f.ServiceStateReading(); }));
        for (QFrame *p : f.panelSettings())
            QVERIFY(p->isEnabled());
        // A QPointer turns null when its object is deleted, which shows that closing frees the
        // panel and does not merely drop it from the list. The plain pointer must not be used
        // after that.
        QPointer<QFrame> watched = own;
        QWidget window;
        f.Tancar(&window);
        QVERIFY(f.panelSettings().empty());
        QVERIFY(watched.isNull());
    }

    void numericEdit() {
        TEditNumeric e;
        e.SetMaxLength(2);
        // The digits typed are 1, 2 and 3; the length limit of 2 refuses the last one.
        QTest::keyClicks(&e, QStringLiteral("a1-b2 3"));
        QCOMPARE(e.text(), QStringLiteral("12"));
        QTest::keyClick(&e, Qt::Key_Backspace);
        QCOMPARE(e.text(), QStringLiteral("1"));
        // Keys that edit or move the cursor pass the digit filter: Home and then Delete removes
        // the remaining "1".
        QTest::keyClick(&e, Qt::Key_Home);
        QTest::keyClick(&e, Qt::Key_Delete);
        QCOMPARE(e.text(), QString());

        // Text from the program or the clipboard: digits kept, then cut to the length.
        QStringList seen;
        // Counts only the signals whose text is what the field holds at that moment, so a notice
        // carrying text that has already been corrected is not recorded.
        connect(&e, &QLineEdit::textChanged, &e, [&](const QString &t) {
            if (t == e.text())
                seen << t;
        });
        // The order matters: "9x8y7" filtered gives "987", then cut gives "98". Cut first, it
        // would be "9x" and end as "9".
        e.setText(QStringLiteral("9x8y7"));
        QCOMPARE(e.text(), QStringLiteral("98"));
        QCOMPARE(seen, QStringList{"98"});
        e.clear();
        QApplication::clipboard()->setText(QStringLiteral("4z5"));
        // Pasting follows the same order: "4z5" becomes "45", where cutting first would leave "4".
        e.paste();
        QCOMPARE(e.text(), QStringLiteral("45"));

        // Without SetMaxLength the digits are filtered but not shortened.
        TEditNumeric unlimited;
        unlimited.setText(QStringLiteral("12 345"));
        QCOMPARE(unlimited.text(), QStringLiteral("12345"));
    }
};

// This form of the macro creates a QApplication, which widgets and the clipboard need.
QTEST_MAIN(BuildersTest)
#include "test_builders.moc"
