// Feeds mutated driver replies to the dialog driver client: the bytes are
// what the driver sends on a socket pair after one request of each kind
// (the first byte picks it), then the stream ends. None may crash, hang or
// read outside the reply; every call returns a status.
#include "drv.h"
#include "tcputil.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// What the calls may return: 0, a dialog status or one of the client's own.
static bool ok_status(int st)
{
    return st >= 0 && st <= DRV_PROTOCOL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = tcp_init() == 0;
    if (!started || size < 1 || size > 20000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    // The reply goes in first, so no call waits for it; a reply larger than
    // the socket buffer is cut, as a driver that stops in the middle.
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (size > 1)
        (void)!send(sv[1], data + 1, size - 1, flags);
    shutdown(sv[1], SHUT_WR);

    drv_cn = drv_conn{};
    drv_cn.active = true;
    std::strcpy(drv_cn.name, "TAV");
    drv_cn.sock = sv[0];
    drv_cn.mem = 8192;
    drv_cn.bufsz = 8192 + DRV_BUF_EXTRA;
    drv_cn.buf = (unsigned char*)std::malloc(drv_cn.bufsz);
    drv_cn.async = data[0] & 0x80 ? 1 : 0;

    dlg_value v, args[2] = {dlg_value::str("a"), dlg_value::num(2)};
    std::string s, title = "t", text = "x\n", buttons[2] = {"OK", "No"};
    int rule = 0, line = 0, button = 0, st = 0;
    switch (data[0] % 9) {
    case 0: st = drv_get("TAV", "d.v", &v); break;
    case 1: st = drv_set("TAV", "d.v", dlg_value::str("x")); break;
    case 2: st = drv_do("TAV", "d", &rule, &s); break;
    case 3: st = drv_rule("TAV", "r", "d", 2, args, &v); break;
    case 4: st = drv_func("TAV", "f", 2, args, &v); break;
    case 5: st = drv_popup("TAV", 1, 2, title, text, 2, buttons, 1, &button); break;
    case 6: st = drv_async("TAV", 1); break;
    case 7: st = drv_load("TAV", "/nonexistent/x.txt", &s, &line); break;
    default: st = drv_new("TAV", "d", "Dialog"); break;
    }
    if (!ok_status(st))
        std::abort();
    if (v.type == DV_STRING && v.s.size() > size)
        std::abort();
    // A lost connection answers every later request the same way.
    if (drv_cn.sock < 0 && drv_get("TAV", "d.w", &v) != DRV_BROKEN)
        std::abort();
    drv_close_socket();
    close(sv[1]);
    std::free(drv_cn.buf);
    drv_cn = drv_conn{};
    return 0;
}
