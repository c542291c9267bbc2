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
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

// A thread made on other processors than its creator's (Linux).
struct WarmUp::Native {
#if defined(Q_OS_LINUX)
    pthread_t thread{};
    cpu_set_t all{}; // the process's processors
    std::function<void()> work;

    static void* Run(void* self) {
        auto* native = static_cast<Native*>(self);
        // Once placed it may use every processor again, and so may the
        // threads it makes; it is not moved by this.
        pthread_setaffinity_np(pthread_self(), sizeof(native->all), &native->all);
        native->work();
        return nullptr;
    }
#endif
};

WarmUp::WarmUp() = default;

WarmUp::~WarmUp() {
    finish();
}

void WarmUp::finish() {
#if defined(Q_OS_LINUX)
    if (native_) {
        pthread_join(native_->thread, nullptr);
        native_.reset();
    }
#endif
    if (worker_.joinable()) {
        worker_.join();
    }
}

void WarmUp::start(std::function<void()> work) {
#if defined(Q_OS_LINUX)
    auto native = std::make_unique<Native>();
    const int here = sched_getcpu();
    cpu_set_t others;
    pthread_attr_t attributes;
    if (here >= 0 && here < CPU_SETSIZE &&
        sched_getaffinity(0, sizeof(native->all), &native->all) == 0 &&
        CPU_ISSET(here, &native->all) && CPU_COUNT(&native->all) > 1 &&
        pthread_attr_init(&attributes) == 0) {
        others = native->all;
        CPU_CLR(here, &others);
        native->work = std::move(work);
        const bool made =
            pthread_attr_setaffinity_np(&attributes, sizeof(others), &others) == 0 &&
            pthread_create(&native->thread, &attributes, &Native::Run, native.get()) == 0;
        pthread_attr_destroy(&attributes);
        if (made) {
            native_ = std::move(native);
            return;
        }
        work = std::move(native->work);
    }
#endif
    worker_ = std::thread(std::move(work));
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
        start([init] { init(); });
    }
#endif
}

SessionBusWarmUp::SessionBusWarmUp() {
#if defined(TOLVANE_HAVE_QT_DBUS)
    // Only where the window system's accessibility goes through the bus.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))) {
        start([] { QDBusConnection::sessionBus(); });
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
    const auto bits = reinterpret_cast<std::uintptr_t>(image->constBits());
    const auto begin = bits & ~(page - 1);
    const auto end = bits + static_cast<std::uintptr_t>(image->sizeInBytes());
    // Only the page tables are filled: the image's bytes are neither read
    // nor written here. A kernel before 5.14 refuses the advice; the pages
    // then come with the first paint, as they would anyway.
    start([begin, end] {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    });
#else
    (void)window;
#endif
}
