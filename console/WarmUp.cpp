#include "WarmUp.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QImage>
#include <QWidget>

#include <cstdint>

#if defined(TOLVANE_HAVE_QT_DBUS)
#include <QDBusConnection>
#endif
#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

WarmUp::~WarmUp() {
    finish();
}

void WarmUp::finish() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

FontWarmUp::FontWarmUp() {
#if defined(Q_OS_LINUX)
    // On X11 and Wayland the toolkit finds its fonts through fontconfig,
    // whose first call parses the configuration files and loads the font
    // caches; the toolkit makes that call on the window's thread when the
    // first font is needed. fontconfig comes loaded with the toolkit; FcInit
    // is looked up rather than linked, so that a toolkit without it leaves
    // this out. FcInit may be called on any thread, and the configuration it
    // loads is the one of the process that every later call uses.
    using Init = int (*)();
    if (const auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "FcInit"))) {
        worker_ = std::thread([init] { init(); });
    }
#endif
}

SessionBusWarmUp::SessionBusWarmUp() {
#if defined(TOLVANE_HAVE_QT_DBUS)
    // Only where the window system's accessibility goes through the bus.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))) {
        worker_ = std::thread([] { QDBusConnection::sessionBus(); });
    }
#endif
}

BackingStoreWarmUp::BackingStoreWarmUp(QWidget* window) {
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    // The native window and its backing store, as showing the window would
    // make them; resizing the store to the window creates its image. The
    // first paint finds both in place: a store keeps an image of its size.
    window->winId();
    QBackingStore* store = window->backingStore();
    if (store == nullptr) {
        return;
    }
    store->resize(window->size());
    const auto* image = dynamic_cast<const QImage*>(store->paintDevice());
    if (image == nullptr || image->isNull()) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(image->constBits());
    const auto begin = start & ~(page - 1);
    const auto end = start + static_cast<std::uintptr_t>(image->sizeInBytes());
    // Only the page tables are filled: the image's bytes are neither read
    // nor written here. A kernel before 5.14 refuses the advice; the pages
    // then come with the first paint, as they would anyway.
    worker_ = std::thread([begin, end] {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    });
#else
    (void)window;
#endif
}
