#include "../ProductWindow.h"

#include "Utf8.h"

#include <atomic>
#include <cwctype>
#include <locale.h>

#ifdef QM_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

// Under Wine the product's main window is an X11 top-level window titled as on
// Windows, while Wine's X11 window class is made from the program's file name, not
// from the Windows class. So on X11 the titles are searched; without X11 the product
// cannot be running here.
namespace qm::platform {

namespace {

std::atomic<bool> gX11Session{false};

// FindWindowW compares titles without regard to letter case, character by
// character after the Unicode upper-case mapping.
wchar_t upperCase(wchar_t c) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (utf8)
        return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8));
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool sameTitle(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperCase(a[i]) != upperCase(b[i]))
            return false;
    }
    return true;
}

#ifdef QM_HAVE_X11

// Errors of this search (a window closed while it is looked at) must neither reach
// the default handler, which ends the program, nor stop the search.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

#ifdef QM_HAVE_XIOERROREXITHANDLER
// A connection lost mid-search leaves the answer "none" instead of ending the program.
void keepRunning(Display*, void*) {}
#endif

// A connection of its own for one search, so that nothing of the toolkit's is touched.
class X11Search {
public:
    X11Search() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
#ifdef QM_HAVE_XIOERROREXITHANDLER
        XSetIOErrorExitHandler(m_display, keepRunning, nullptr);
#endif
        m_oldHandler = XSetErrorHandler(ignoreError);
        m_netClientList = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
        m_netWmName = XInternAtom(m_display, "_NET_WM_NAME", False);
        m_utf8String = XInternAtom(m_display, "UTF8_STRING", False);
        m_wmState = XInternAtom(m_display, "WM_STATE", False);
    }
    ~X11Search() {
        if (!m_display)
            return;
        XSync(m_display, False); // errors of this search arrive before the handler goes
        XSetErrorHandler(m_oldHandler);
        XCloseDisplay(m_display);
    }
    X11Search(const X11Search&) = delete;
    X11Search& operator=(const X11Search&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The titles of the top-level windows: those the window manager lists, the root's
    // children (without a window manager these are the windows themselves) and, for
    // a reparenting window manager's frames, the client window inside each frame.
    std::vector<std::wstring> titles() {
        std::vector<std::wstring> out;
        const Window root = DefaultRootWindow(m_display);
        for (Window w : clientList(root))
            addTitle(w, out);
        for (Window w : children(root)) {
            addTitle(w, out);
            if (!hasProperty(w, m_wmState)) {
                if (const Window client = clientInside(w, 3))
                    addTitle(client, out);
            }
        }
        return out;
    }

private:
    // At most this much of a title is read: longer ones are no product title.
    static constexpr long kTitleLongs = 1024;

    std::vector<Window> clientList(Window root) {
        std::vector<Window> out;
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, root, m_netClientList, 0, 1 << 16, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data && type == XA_WINDOW && format == 32) {
            const auto* windows = reinterpret_cast<const Window*>(data);
            out.assign(windows, windows + count);
        }
        if (data)
            XFree(data);
        return out;
    }

    std::vector<Window> children(Window w) {
        std::vector<Window> out;
        Window root = 0;
        Window parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        if (XQueryTree(m_display, w, &root, &parent, &list, &count) && list)
            out.assign(list, list + count);
        if (list)
            XFree(list);
        return out;
    }

    bool hasProperty(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool ok = XGetWindowProperty(m_display, w, property, 0, 0, False, AnyPropertyType, &type,
                                           &format, &count, &after, &data) == Success;
        if (data)
            XFree(data);
        return ok && type != None;
    }

    // The window below `frame` that carries WM_STATE, the mark a window manager puts
    // on the windows it manages; 0 when there is none within `depth` levels.
    Window clientInside(Window frame, int depth) {
        if (depth == 0)
            return 0;
        const std::vector<Window> below = children(frame);
        for (Window w : below) {
            if (hasProperty(w, m_wmState))
                return w;
        }
        for (Window w : below) {
            if (const Window client = clientInside(w, depth - 1))
                return client;
        }
        return 0;
    }

    // _NET_WM_NAME in UTF-8, else WM_NAME in its own encoding.
    void addTitle(Window w, std::vector<std::wstring>& out) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, w, m_netWmName, 0, kTitleLongs, False, m_utf8String, &type, &format,
                               &count, &after, &data) == Success &&
            data && type == m_utf8String && format == 8) {
            out.push_back(DecodeUtf8({reinterpret_cast<const char*>(data), count}));
            XFree(data);
            return;
        }
        if (data)
            XFree(data);
        XTextProperty name{};
        if (!XGetWMName(m_display, w, &name) || !name.value)
            return;
        const std::string_view bytes(reinterpret_cast<const char*>(name.value), name.nitems);
        if (name.encoding == XA_STRING) {
            std::wstring latin1;
            for (unsigned char c : bytes)
                latin1.push_back(static_cast<wchar_t>(c));
            out.push_back(latin1);
        } else if (name.encoding == m_utf8String) {
            out.push_back(DecodeUtf8(bytes));
        } else {
            // COMPOUND_TEXT and the like: Xlib converts them.
            char** list = nullptr;
            int n = 0;
            if (Xutf8TextPropertyToTextList(m_display, &name, &list, &n) >= Success && list) {
                for (int i = 0; i < n; ++i)
                    out.push_back(DecodeUtf8(list[i]));
                XFreeStringList(list);
            }
        }
        XFree(name.value);
    }

    Display* m_display;
    int (*m_oldHandler)(Display*, XErrorEvent*) = nullptr;
    Atom m_netClientList = None;
    Atom m_netWmName = None;
    Atom m_utf8String = None;
    Atom m_wmState = None;
};

#endif

} // namespace

void SetX11Session(bool x11) {
    gX11Session = x11;
}

std::optional<std::wstring> FindFirstTopLevelWindow(const std::wstring&,
                                                    const std::vector<std::wstring>& titles) {
    if (!gX11Session)
        return std::nullopt;
#ifdef QM_HAVE_X11
    X11Search search;
    if (!search.connected())
        return std::nullopt;
    const std::vector<std::wstring> present = search.titles();
    for (const std::wstring& title : titles) {
        for (const std::wstring& p : present) {
            if (sameTitle(p, title))
                return title;
        }
    }
#else
    (void)titles;
    (void)sameTitle;
#endif
    return std::nullopt;
}

} // namespace qm::platform
