// Remote debugger protocol engine.
#include "rdserver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gdebug.h"
#include "rdauth.h"
#include "rdbuffer.h"
#include "rdnet.h"

namespace {

// Runs one debugging session at a time over a socket and gets the answers to requests from
// callbacks. The program calls remote_debug_poll() while it runs; when that returns 1, or at a
// stop, remote_debug_serve() takes over until the front end lets the program go on. A connection
// from the listener goes from RD_LISTENING through RD_ACCEPTED and startup() to RD_SESSION, while
// an attached or outgoing one begins in RD_SESSION. Everything works on the single rd and msg
// without a lock, so calls must not overlap. remote_debug_init() comes first, as it sets the
// callbacks and options.
struct rd_state {
    int state = RD_LISTENING;
    int listen_fd = -1;
    int session_fd = -1;
    int watched = -1;          // the socket remote_debug_poll looks at
    bool announce = false;     // the next stop first sends the location
    bool forward = false;      // output messages go out
    int64_t accepted_at = 0;   // when the waiting connection was accepted (ms)
    int64_t last_poll = 0;     // when the connection was last looked at (ms)
    rdebug_callbacks cb{};
    rdebug_options opt;
};

rd_state rd;
// Shared by requests, replies and unsolicited messages: a request stays in the receive area while
// its reply is built in the send area, and a note or output message starts the send area afresh.
rd_msgbuf msg;

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void watch(int fd)
{
    rd.watched = fd;
}

// Drops the session socket and waits for the next front end (when there is
// a listener).
void drop_session()
{
    rdnet_close(rd.session_fd);
    rd.session_fd = -1;
    // Set even without a listener; listen_fd is then -1, so remote_debug_poll() reports nothing
    // and remote_debug_serve() returns -1.
    rd.state = RD_LISTENING;
    rd.announce = false;
    rd.forward = false;
    watch(rd.listen_fd);
}

// Ends the process through the termination signal: its handler stops in an
// orderly way on another thread, so the program must not run on meanwhile.
void terminate_by_signal()
{
    std::raise(SIGTERM);
    for (int i = 0; i < 500; i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    gdebug_printf('D', 1, "debug_disconnect(): the termination signal did not end the process");
}

// ---- sending and receiving ---------------------------------------------------

int send_msg()
{
    msg.finish();
    // Puts that ran out of memory show up only here. The -1 ends the session, unlike an error
    // reply, after which the next request is read.
    if (!msg.ok()) {
        gdebug_printf('D', 1, "debug_exec(): reply too large for memory");
        return -1;
    }
    if (rdnet_send(rd.session_fd, msg.frame(), msg.frame_size()) < 0) {
        gdebug_printf('D', 1, "tcp_send(): failed");
        return -1;
    }
    return 0;
}

int send_error(const char* text)
{
    // Starting afresh also clears an earlier failure, so this can be called with a half-built
    // reply in the buffer, which is then dropped.
    msg.reset_send();
    msg.put_u16(RDS_ERROR);
    msg.put_str(text, std::strlen(text));
    return send_msg();
}

int send_ok()
{
    msg.reset_send();
    msg.put_u16(RDS_OK);
    return send_msg();
}

// Reads one frame of at most max bytes into the receive area. The wait for
// its first byte is limited by idle_ms (0: no limit), the rest by the read
// time limit. 0, or -1 on failure, end of stream or time-out.
int read_frame(uint32_t max, int idle_ms)
{
    msg.reset_recv();
    int r = rdnet_wait_readable(rd.session_fd, idle_ms);
    if (r <= 0) {
        if (r == 0)
            gdebug_printf('D', 1, "debug_main(): no request within %d ms", idle_ms);
        return -1;
    }
    // One deadline covers header and payload, so sending byte by byte gains no extra time; the
    // clock must match the one in rdnet_recv_until().
    int64_t deadline = now_ms() + rd.opt.read_timeout_ms;
    uint8_t hdr[4];
    if (rdnet_recv_until(rd.session_fd, hdr, 4, deadline) != 0)
        return -1;
    uint32_t n = (uint32_t)hdr[0] << 24 | (uint32_t)hdr[1] << 16 | (uint32_t)hdr[2] << 8 | hdr[3];
    // Tested before the allocation, so a length field alone cannot claim more than max bytes. The
    // header 00 00 00 06 gives n = 6.
    if (n > max) {
        gdebug_printf('D', 1, "message size exceeds limit");
        return -1;
    }
    uint8_t* p = msg.alloc_recv(n);
    if (!p)
        return -1;
    if (n && rdnet_recv_until(rd.session_fd, p, n, deadline) != 0)
        return -1;
    return 0;
}

// ---- the location message ------------------------------------------------------

void put_location(const rdebug_location& loc)
{
    msg.put_str(loc.file);
    msg.put_u16((uint16_t)loc.segno);
    msg.put_u16((uint16_t)loc.line);
    msg.put_str("", 0);
    msg.put_str("", 0);
    msg.put_str("", 0);
}

int send_location()
{
    rdebug_location loc;
    // The callback ends before the reply is begun, so output it forwards through the same buffer
    // cannot mix with the reply; the stack and element requests keep this order too.
    if (!rd.cb.location || rd.cb.location(&loc) < 0)
        return send_error("Unable to get location");
    msg.reset_send();
    msg.put_u16(RDS_OK);
    put_location(loc);
    return send_msg();
}

// ---- requests ------------------------------------------------------------------

const char* const DECODE_ERROR = "Unable to decode request";

int do_get_stack()
{
    std::vector<rdebug_frame> frames;
    if (rd.cb.stack)
        rd.cb.stack(&frames);
    if (frames.size() > (size_t)RD_MAX_FRAMES)
        frames.resize(RD_MAX_FRAMES);
    msg.reset_send();
    msg.put_u16(RDS_OK);
    msg.put_u16((uint16_t)frames.size());
    for (const rdebug_frame& f : frames) {
        msg.put_str(f.loc.file);
        msg.put_u16((uint16_t)f.loc.segno);
        msg.put_u16((uint16_t)f.loc.line);
        msg.put_str(f.text);
        msg.put_str(f.type);
        msg.put_str(f.loc.segname);
    }
    return send_msg();
}

int do_get_file()
{
    std::string path;
    if (!msg.get_str(&path))
        return send_error(DECODE_ERROR);
    gdebug_printf('D', 2, "debug_get_file(): '%s'", path.c_str());
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the test for a regular
    // file below then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return send_error(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) < 0) {
        // Saved first, since close() may overwrite errno.
        int e = errno;
        close(fd);
        return send_error(std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return send_error(std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    if ((uint64_t)st.st_size > rd.opt.max_file) {
        close(fd);
        return send_error(std::strerror(EFBIG));
    }
    msg.reset_send();
    msg.put_u16(RDS_OK);
    uint32_t size = (uint32_t)st.st_size;
    // The file is read straight into the message. p stays valid because nothing else is put before
    // the last byte is in.
    uint8_t* p = msg.put_blob(size);
    if (!p) {
        close(fd);
        return send_error(std::strerror(ENOMEM));
    }
    uint32_t got = 0;
    // Reads only the size found by fstat: bytes added to the file later are left out, and an empty
    // file skips the loop and goes out as count 1 and a NUL.
    while (got < size) {
        ssize_t r = read(fd, p + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        // The RDS_OK already placed is discarded by send_error(), so the front end gets an error
        // and not a partly filled file.
        if (r <= 0) {
            int e = r < 0 ? errno : EIO;   // the file shrank meanwhile
            close(fd);
            return send_error(std::strerror(e));
        }
        got += (uint32_t)r;
    }
    close(fd);
    return send_msg();
}

// The id list of Get elements and Set object: a count and that many ids.
// 1 read, 0 decode error, -1 a count outside lo..RD_MAX_IDS.
int get_ids(int lo, uint32_t* context, int* n, uint16_t* ids)
{
    uint16_t count;
    if (!msg.get_u32(context) || !msg.get_u16(&count))
        return 0;
    // Bounds the writes below, as callers pass an array of RD_MAX_IDS. lo is 0 for reading
    // elements and 1 for an assignment, which must name at least one id. Ids left unread go away
    // with the frame.
    if (count < lo || count > RD_MAX_IDS)
        return -1;
    for (int i = 0; i < count; i++)
        if (!msg.get_u16(&ids[i]))
            return 0;
    *n = count;
    return 1;
}

int do_get_elements()
{
    uint32_t ctx;
    int n = 0;
    uint16_t ids[RD_MAX_IDS];
    int r = get_ids(0, &ctx, &n, ids);
    if (r == 0)
        return send_error(DECODE_ERROR);
    if (r < 0)
        return send_error("Unsupported container level");
    std::vector<rdebug_element> elems;
    if (!rd.cb.vlist || rd.cb.vlist(&ctx, n, ids, &elems) < 0)
        return send_error("Unable to get variable info");
    // The count field has 16 bits: of 70000 elements the first 65535 are sent, and the count still
    // agrees with the entries.
    if (elems.size() > 0xffff)
        elems.resize(0xffff);
    msg.reset_send();
    msg.put_u16(RDS_OK);
    msg.put_u32(ctx);
    msg.put_u16((uint16_t)elems.size());
    for (const rdebug_element& e : elems) {
        msg.put_u16(e.id);
        msg.put_str(e.name);
        msg.put_byte(e.type);
        msg.put_str(e.value);
    }
    return send_msg();
}

int do_set_object()
{
    uint32_t ctx;
    int n = 0;
    uint16_t ids[RD_MAX_IDS];
    int r = get_ids(1, &ctx, &n, ids);
    if (r == 0)
        return send_error(DECODE_ERROR);
    if (r < 0)
        return send_error("Unsupported container level");
    std::string value;
    if (!msg.get_str(&value))
        return send_error(DECODE_ERROR);
    if (!rd.cb.vset || rd.cb.vset(ctx, n, ids, value) < 0)
        return send_error("Unable to assign object value");
    return send_ok();
}

int do_breakpoints()
{
    uint16_t count;
    if (!msg.get_u16(&count))
        return send_error(DECODE_ERROR);
    // Counts from 32768 up are negative as signed 16-bit numbers and are refused before any entry
    // is read.
    if ((int16_t)count < 0)
        return send_error("Unable to set breakpoints");
    std::vector<rdebug_bp> list;
    // The list grows as entries are decoded, so a large count in a short message fails at the
    // first missing entry, and no breakpoint has been passed on by then.
    for (int i = 0; i < count; i++) {
        rdebug_bp b;
        uint16_t seg, ln;
        if (!msg.get_str(&b.file) || !msg.get_u16(&seg) || !msg.get_u16(&ln))
            return send_error(DECODE_ERROR);
        b.segno = seg;
        b.line = ln;
        list.push_back(std::move(b));
    }
    if (!rd.cb.breakpt || rd.cb.breakpt(list) < 0)
        return send_error("Unable to set breakpoints");
    return send_ok();
}

static int run_request(uint16_t type);
static int do_request(uint16_t type);

// The session loop: 0 after Continue or Kill, -1 when the connection failed.
int session()
{
    if (rd.announce) {
        rd.announce = false;
        if (run_request(RDM_GET_LOCATION) < 0)
            return -1;
    }
    for (;;) {
        msg.reset_send();
        if (read_frame(RD_MAX_REQUEST, rd.opt.idle_timeout_ms) < 0)
            return -1;
        uint16_t type;
        // A frame too short for a type costs only an error reply: it was read whole, so the next
        // one starts in step.
        if (!msg.get_u16(&type)) {
            if (send_error(DECODE_ERROR) < 0)
                return -1;
            continue;
        }
        gdebug_printf('D', 2, "debug_main(): request %u, %u bytes", (unsigned)type, (unsigned)msg.recv_size());
        int r = run_request(type);
        if (r == 1)
            continue;
        if (r == 2)
            return 0;
        if (r < 0) {
            gdebug_printf('D', 1, "debug_exec(): failed");
            return -1;
        }
    }
}

// One request: 0 answered, 1 nothing to answer (Break), 2 the session ends
// (Continue, Kill), -1 the connection failed. A reply that does not fit in
// memory is refused with an error.
static int run_request(uint16_t type)
{
    // The lists and strings of the request handlers can throw; the error reply needs only the send
    // buffer, whose own failures do not throw.
    try {
        return do_request(type);
    } catch (const std::bad_alloc&) {
        return send_error(std::strerror(ENOMEM));
    }
}

static int do_request(uint16_t type)
{
    int r = 0;
    switch (type) {
    case RDM_BREAK:
        gdebug_printf('D', 1, "debug_main(): BREAK");
        // While the program runs, the arrival of this request makes remote_debug_poll() return 1.
        // remote_debug_serve() then sends the location because announce is set, reads the Break
        // here and waits for the next request.
        return 1;
    case RDM_NOP:
        r = send_ok();
        break;
    case RDM_KILL:
        // Matters only when the terminate function returns: the session then ends as after
        // Continue, with the location due at the next stop.
        rd.announce = true;
        remote_debug_note("Terminating debug process");
        remote_debug_terminate();
        return 2;
    case RDM_CONTINUE: {
        uint16_t op, flags;
        if (!msg.get_u16(&op) || !msg.get_u16(&flags)) {
            r = send_error(DECODE_ERROR);
            break;
        }
        if (!rd.cb.cont || rd.cb.cont(op, flags) < 0) {
            r = send_error("Unrecognized cont op");
            break;
        }
        // An accepted Continue gets no reply of its own; the location sent at the next stop,
        // through announce, takes its place. A refused one leaves the session waiting for another
        // request.
        rd.announce = true;
        return 2;
    }
    case RDM_COMMAND: {
        std::string cmd;
        if (!msg.get_str(&cmd))
            r = send_error(DECODE_ERROR);
        else
            r = send_error("Commands are not supported");
        break;
    }
    case RDM_GET_LOCATION:
        r = send_location();
        break;
    case RDM_GET_STACK:
        r = do_get_stack();
        break;
    case RDM_GET_FILE:
        r = do_get_file();
        break;
    case RDM_GET_ELEMENTS:
        r = do_get_elements();
        break;
    case RDM_SET_OBJECT:
        r = do_set_object();
        break;
    case RDM_BREAKPOINTS:
        r = do_breakpoints();
        break;
    default:
        r = send_error("Unrecognized message type");
        break;
    }
    return r;
}

// ---- the start-up message ------------------------------------------------------

enum { START_OK = 0, START_REFUSED = -1, START_FATAL = -2 };

// Reads and checks the start-up message of a connection to the listener.
// A front end that does not show the right credentials is only refused; one
// that does but speaks another revision, byte order or character set ends
// the process, as such a front end cannot debug this one.
int startup()
{
    if (read_frame(RD_MAX_STARTUP, rd.opt.read_timeout_ms) < 0)
        return START_REFUSED;
    uint16_t rev = 0, order = 0;
    std::string platform, charset, user, token;
    bool decoded = msg.get_u16(&rev) && msg.get_u16(&order) && msg.get_str(&platform) &&
                   msg.get_str(&charset) && msg.get_str(&user) && msg.get_str(&token);
    gdebug_printf('D', 2, "startup: protocol_rev = %d", rev);
    gdebug_printf('D', 2, "startup: byte_order = %d", order);
    gdebug_printf('D', 2, "startup: platform = '%s'", platform.c_str());
    gdebug_printf('D', 2, "startup: charset = '%s'", charset.c_str());
    gdebug_printf('D', 2, "startup: user_id = '%s'", user.c_str());
    // Credentials are checked only on a fully decoded message, and before the other tests, so a
    // front end without them learns just that access is denied and cannot reach START_FATAL.
    bool allowed = decoded && rd_auth_check(user, token);
    std::fill(token.begin(), token.end(), '\0');
    if (!allowed) {
        gdebug_printf('D', 1, "startup: refused: credentials do not match");
        send_error("Access denied");
        return START_REFUSED;
    }
    const char* err = nullptr;
    if (rev != 2)
        err = "Bad protocol revision";
    else if (order != 4321 && order != 1234)
        err = "Unsupported byte order";
    else if (charset != "ISO8859/1" && charset != "HPROMAN8")
        err = "Unsupported charset mapping";
    if (err) {
        gdebug_printf('D', 1, "startup: %s", err);
        send_error(err);
        return START_FATAL;
    }
    return send_ok() < 0 ? START_REFUSED : START_OK;
}

}  // namespace

// ---- interface -------------------------------------------------------------------

void (*remote_debug_terminate)(void) = terminate_by_signal;

int remote_debug_init(const rdebug_callbacks* cb, const rdebug_options* opt)
{
    remote_debug_close();
    rd.state = RD_LISTENING;
    rd.announce = false;
    rd.forward = false;
    rd.cb = cb ? *cb : rdebug_callbacks{};
    rd.opt = opt ? *opt : rdebug_options{};
    return rdnet_init();
}

int remote_debug_listen()
{
    int fd = rdnet_listen(rd.opt.listen_addr.c_str());
    if (fd < 0)
        return -1;
    rd.listen_fd = fd;
    rd.state = RD_LISTENING;
    watch(fd);
    // The port file first: who reads the port from the log finds the file.
    if (rd_auth_write_port(remote_debug_port()) < 0) {
        rdnet_close(rd.listen_fd);
        rd.listen_fd = -1;
        return -1;
    }
    gdebug_printf('D', 1, "remote_debug_listen: local port is %u", (unsigned)remote_debug_port());
    return 0;
}

int remote_debug_port()
{
    return rd.listen_fd < 0 ? 0 : rdnet_local_port(rd.listen_fd);
}

int remote_debug_attach(int fd)
{
    if (!rdnet_is_stream_socket(fd)) {
        gdebug_printf('D', 1, "remote_debug_attach: %d is no connected socket", fd);
        return -1;
    }
    rdnet_prepare(fd);
    rd.session_fd = fd;
    // No start-up message is read on this path: the first remote_debug_serve() goes straight to
    // session(), which sends the location before it reads a request.
    rd.state = RD_SESSION;
    rd.announce = true;
    watch(fd);
    return 0;
}

int remote_debug_connect(const char* addr, int port)
{
    int fd = rdnet_connect(addr, port);
    if (fd < 0)
        return -1;
    rd.session_fd = fd;
    rd.state = RD_SESSION;
    rd.announce = true;
    watch(fd);
    return 0;
}

int remote_debug_poll()
{
    // Comes before the rate limit, so a lost connection is reported at each call until
    // remote_debug_serve() drops it.
    if (rd.state == RD_HUNG_UP)
        return 1;
    // The connection is looked at once a millisecond at most, so that a
    // program run under the debugger (or waiting for one) keeps nearly its
    // full speed; breakpoints and steps do not depend on this.
    struct timespec ts;
    // The coarse clock is cheap to read but advances only with the kernel's tick, so calls between
    // two ticks return 0 at once.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    int64_t t = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    if (t == rd.last_poll)
        return 0;
    rd.last_poll = t;
    switch (rd.state) {
    case RD_LISTENING: {
        if (rd.listen_fd < 0 || rdnet_wait_readable(rd.listen_fd, -1) <= 0)
            return 0;
        int fd = rdnet_accept(rd.listen_fd);
        if (fd < 0)
            return 0;
        rd.session_fd = fd;
        rd.state = RD_ACCEPTED;
        rd.accepted_at = t;
        watch(fd);
        gdebug_printf('D', 1, "remote_debug_poll: connection accepted");
        // Returns 0 although a front end is there, as its start-up message may not have arrived; a
        // later call looks for it.
        return 0;
    }
    case RD_ACCEPTED:
        if (rdnet_wait_readable(rd.session_fd, -1) != 0)
            return 1;
        // A front end that connects and stays silent would otherwise hold the only session place;
        // after the drop the listener can accept another.
        if (t - rd.accepted_at > rd.opt.read_timeout_ms) {
            gdebug_printf('D', 1, "startup: no start-up message in time");
            drop_session();
        }
        return 0;
    default: {
        int r = rdnet_wait_readable(rd.session_fd, -1);
        if (r == 0)
            return 0;
        // A readable socket with no byte to peek at has been closed. With data waiting the state
        // stays, and remote_debug_serve() reads the request.
        if (r < 0 || rdnet_peek_eof(rd.session_fd))
            rd.state = RD_HUNG_UP;
        return 1;
    }
    }
}

int remote_debug_serve()
{
    switch (rd.state) {
    case RD_HUNG_UP:
        gdebug_printf('D', 1, "debug_disconnect()");
        drop_session();
        return -1;
    case RD_LISTENING: {
        if (rd.listen_fd < 0 || rdnet_wait_readable(rd.listen_fd, rd.opt.read_timeout_ms) <= 0)
            return -1;
        int fd = rdnet_accept(rd.listen_fd);
        if (fd < 0)
            return -1;
        rd.session_fd = fd;
        rd.state = RD_ACCEPTED;
        watch(fd);
    }
        [[fallthrough]];
    case RD_ACCEPTED: {
        int r = startup();
        if (r != START_OK) {
            gdebug_printf('D', 1, "debug_disconnect()");
            drop_session();
            if (r == START_FATAL)
                remote_debug_terminate();
            return -1;
        }
        rd.state = RD_SESSION;
        // This front end has just had its RDS_OK and must ask for the location itself; stops after
        // its first Continue are announced.
        rd.announce = false;
    }
        [[fallthrough]];
    default:
        if (session() < 0) {
            gdebug_printf('D', 1, "debug_disconnect()");
            drop_session();
            return -1;
        }
        // Keeps the socket and RD_SESSION, so the program runs on and the next call goes straight
        // back into session().
        return 0;
    }
}

static int send_unsolicited(int status, const char* text)
{
    // A front end whose start-up message has not been accepted gets neither notes nor output.
    if (rd.session_fd < 0 || rd.state != RD_SESSION)
        return -1;
    msg.reset_send();
    msg.put_u16((uint16_t)status);
    msg.put_str(text, std::strlen(text));
    msg.put_byte(0);
    return send_msg();
}

int remote_debug_note(const char* text)
{
    return send_unsolicited(RDS_NOTE, text);
}

int remote_debug_output(const char* text)
{
    if (!rd.forward)
        return -1;
    // A failed send leaves the state alone; dropping the connection is left to remote_debug_poll()
    // and remote_debug_serve().
    if (send_unsolicited(RDS_OUTPUT, text) < 0) {
        gdebug_printf('D', 1, "remote_debug_output: tcp_send failed");
        return -1;
    }
    return 0;
}

void remote_debug_forward(int on)
{
    rd.forward = on != 0;
}

int remote_debug_state()
{
    return rd.state;
}

void remote_debug_close()
{
    rdnet_close(rd.session_fd);
    rdnet_close(rd.listen_fd);
    // With the descriptors at -1 a second close does nothing, and remote_debug_port() gives 0.
    rd.session_fd = rd.listen_fd = rd.watched = -1;
    rd.state = RD_LISTENING;
}
