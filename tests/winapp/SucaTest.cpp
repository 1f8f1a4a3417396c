/*
 * Tests the information dialog TSuca shown modally over a plain owner window: its captions and
 * layout, its centring on the work area, and which inputs close it with which result. ShowModal
 * runs its own message loop until the dialog closes, so each input is posted to the thread's queue
 * beforehand and is handled inside that loop. One dialog can be shown several times, and each
 * close hides it and enables the owner again.
 */
#include "win/u_Suca.h"

#include "WindowTexts.h"
#include "WindowTestHelpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// An owner for the dialog, as the main window is.
class TOwner {
public:
    // A STATIC window created without WS_VISIBLE is enough to own the dialog. It is destroyed with
    // this object.
    TOwner()
        : FHandle(::CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr))
    {
    }
    ~TOwner() { ::DestroyWindow(FHandle); }
    TOwner(const TOwner&) = delete;
    TOwner& operator=(const TOwner&) = delete;
    HWND Handle() const { return FHandle; }

private:
    HWND FHandle;
};

// One message to post. ToButton sends it to the OK button, and otherwise it goes to the dialog
// itself.
struct TPosted {
    bool ToButton;
    UINT Message;
    WPARAM WParam;
};

// Shows the dialog modally with `input` already queued for it.
int ShowWith(TSuca& suca, const std::vector<TPosted>& input)
{
    // Posted messages wait in the queue until ShowModal's loop takes them, so they arrive only
    // once the dialog is up.
    for (const TPosted& p : input)
        ::PostMessageW(p.ToButton ? suca.OKButton : suca.Handle(), p.Message, p.WParam, 0);
    return suca.ShowModal();
}

TEST(SucaDialog, TextsAndLayout)
{
    TComForTest com;
    TOwner owner;
    TSuca suca(owner.Handle());
    EXPECT_FALSE(::IsWindowVisible(suca.Handle()));
    // Chiudi gives result 1. Afterwards the dialog is hidden and the owner is enabled again, so
    // the modal state was undone.
    EXPECT_EQ(ShowWith(suca, {{true, BM_CLICK, 0}}), 1);
    EXPECT_FALSE(::IsWindowVisible(suca.Handle()));
    EXPECT_TRUE(::IsWindowEnabled(owner.Handle()));

    EXPECT_EQ(TextOf(suca.Handle()), "Info");
    RECT client;
    ::GetClientRect(suca.Handle(), &client);
    EXPECT_EQ(client.right, 298);
    EXPECT_EQ(client.bottom, 230);
    const LONG_PTR style = ::GetWindowLongPtrW(suca.Handle(), GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));

    // Centred on the screen's work area.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ::GetMonitorInfoW(::MonitorFromWindow(suca.Handle(), MONITOR_DEFAULTTONEAREST), &monitor);
    RECT frame;
    ::GetWindowRect(suca.Handle(), &frame);
    // Doubled centres are compared to avoid dividing. A difference of at most 1 allows for an odd
    // pixel left over when centring.
    EXPECT_LE(std::abs((frame.left + frame.right) - (monitor.rcWork.left + monitor.rcWork.right)), 1);
    EXPECT_LE(std::abs((frame.top + frame.bottom) - (monitor.rcWork.top + monitor.rcWork.bottom)), 1);

    // Positions inside the panel, which starts at (8, 8).
    struct Case {
        const char* Name;
        HWND Control;
        std::string Text;
        int Left, Top;
    };
    const Case cases[] = {
        {"ProductName", suca.ProductName, "Autore:" + std::string(11, ' ') + "Tarpone", 95, 31},
        {"Label1", suca.Label1, "Mantainer:" + std::string(6, ' ') + "Corvino88", 95, 50},
        {"Version", suca.Version, "Versione:" + std::string(10, ' ') + "0.1", 95, 68},
        {"Comments", suca.Comments, "Commenti:", 16, 112},
        {"lbl1", suca.lbl1, UsageNoteText, 95, 112},
        {"OKButton", suca.OKButton, "Chiudi", 109, 199},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TextOf(c.Control), c.Text);
        const RECT place = PlaceOf(c.Control);
        EXPECT_EQ(place.left, c.Left);
        EXPECT_EQ(place.top, c.Top);
    }
    // The note wraps within its 190 pixels and grows downwards.
    const RECT note = PlaceOf(suca.lbl1);
    EXPECT_EQ(note.right - note.left, 190);
    // A height of at least 65 pixels shows that the note wrapped onto several lines.
    EXPECT_GE(note.bottom - note.top, 65);
    EXPECT_TRUE(SameRect(PlaceOf(suca.OKButton), RECT{109, 199, 184, 224}));
    EXPECT_TRUE(::GetWindowLongPtrW(suca.OKButton, GWL_STYLE) & BS_DEFPUSHBUTTON);
    // Only the prefix is fixed. The rest of this text depends on where the data folder is.
    EXPECT_EQ(TextOf(suca.DataPlace).rfind(DataPlacePrefix, 0), 0u) << TextOf(suca.DataPlace);
}

TEST(SucaDialog, WhatClosesIt)
{
    TComForTest com;
    TOwner owner;
    TSuca suca(owner.Handle());
    struct Case {
        const char* Name;
        std::vector<TPosted> Input;
        int Result;
    };
    // Every case reuses the same dialog, so each also checks that it can be shown again after
    // closing.
    const Case cases[] = {
        {"Chiudi", {{true, BM_CLICK, 0}}, 1},
        {"Enter presses the default button", {{true, WM_KEYDOWN, VK_RETURN}}, 1},
        // No button cancels the dialog: Escape leaves it open for Chiudi.
        {"Escape does nothing", {{true, WM_KEYDOWN, VK_ESCAPE}, {true, BM_CLICK, 0}}, 1},
        {"the title bar's close button", {{false, WM_CLOSE, 0}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ShowWith(suca, c.Input), c.Result);
        EXPECT_TRUE(::IsWindowEnabled(owner.Handle()));
        // The same dialog every time.
        EXPECT_FALSE(::IsWindowVisible(suca.Handle()));
    }
}

} // namespace
