// The program file reader on arbitrary files: every image is read to its
// end or refused with an error, never read beyond its bytes; whatever is
// read lists, is stored again in every format and reads back with the same
// code, and is prepared and run as LOAD would run it, without reaching an
// internal check. The check of lines by the shapes of lines proven sound
// gives the verdicts of the full check.
#include "codecheck.h"
#include "codegen.h"
#include "list.h"
#include "progread.h"
#include "progseg.h"

#include "../unit/loadrun.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using words = std::vector<uint16_t>;

static std::vector<words> program_code()
{
    std::vector<words> c;
    for (SEGMENT* s = root_segment; s; s = s->link)
        c.emplace_back(s->code, s->code + s->codesz);
    return c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    loadrun::init();
    if (size > 65536)
        return 0;
    loadrun::clear_program();

    // Read from memory as the loaders read, once plainly and twice under one
    // memo of checked lines (the second time every text is met again): the
    // three readings must agree on the verdict, the message and the code.
    std::vector<int> mem_rc;
    std::vector<std::string> mem_msg;
    std::vector<std::vector<words>> mem_code;
    {
        auto mem_read = [&] {
            loadrun::clear_program();
            PROG_HDR m;
            int r = prog_read_open_mem(data, size, &m);
            if (!r)
                prog_key_check(&m, (size & 1) ? prog_key_digest("abc", 3) : nullptr);
            for (int n = 0; !r && m.remain > 0 && n < 10000; n++)
                r = kv__prog_read_segment(&m, 0);
            mem_rc.push_back(r);
            mem_msg.emplace_back(r ? m.err.msg : "");
            mem_code.push_back(r ? std::vector<words>() : program_code());
        };
        mem_read();
        cg_verify_memo memo;
        mem_read();
        mem_read();
        // Lines decided by the shape of a line proven sound before get the
        // verdict of the full check; whatever segments were read are asked.
        for (SEGMENT* s = root_segment; s; s = s->link) {
            if (seg_verify(s) != 0)
                continue;
            ck_segment_begin(s);
            for (int o = 0; s->code && o < s->codesz; o += ln_length(s->code + o)) {
                const uint16_t* l = s->code + o;
                int full = cg_verify_line(s, l);
                if ((ck_shape_sound(s, l) && full != 1) || ck_verify_line(s, l) != full)
                    abort();
            }
        }
    }
    for (size_t i = 1; i < mem_rc.size(); i++)
        if (mem_rc[i] != mem_rc[0] || mem_msg[i] != mem_msg[0] || mem_code[i] != mem_code[0])
            abort();
    loadrun::clear_program();
    FILE* fp = fmemopen(size ? (void*)data : (void*)"", size ? size : 1, "rb");
    if (!fp)
        return 0;
    if (!size)
        fgetc(fp);
    PROG_HDR h;
    int rc = prog_read_open(fp, &h);
    if (!rc)
        prog_key_check(&h, (size & 1) ? prog_key_digest("abc", 3) : nullptr);
    // Some inputs skip segments, as LOAD SUB does.
    for (int n = 0; !rc && h.remain > 0 && n < 10000; n++)
        rc = kv__prog_read_segment(&h, (int)(n & size & 2));
    uint32_t req = prog_ctx_key(&h)->req;
    fclose(fp);
    // Read without skipping, the stream gives what memory gave. (A stream
    // may refuse to be positioned past its end where memory finds the file
    // short: both are format errors, with their own messages.)
    if (!(size & 2) && size > 0) {
        bool seek = std::strcmp(h.err.msg, "Unexpected seek failure") == 0;
        if (rc != mem_rc[0] || (rc ? !seek && std::string(h.err.msg) != mem_msg[0] : program_code() != mem_code[0]))
            abort();
    }
    if (rc || !root_segment) {
        loadrun::clear_program();
        return 0;
    }
    seg_make_current(root_segment);
    for (SEGMENT* s = root_segment; s; s = s->link)
        for (int o = 0; s->code && o < s->codesz; o += ln_length(s->code + o))
            list_line(s, s->code + o, 0);

    // Stored again in every format that takes it.
    std::vector<std::vector<uint8_t>> images;
    std::vector<words> stored = program_code();
    for (int fmt = 0; fmt <= 2; fmt++) {
        PROG_STORE_OPTS o;
        prog_store_defaults(&o);
        o.fmt = fmt;
        o.req = fmt == 2 ? (req & 1) : 0;  // the one feature bit this system knows
        PROG_HDR w;
        if (prog_store_init(&w, &o))
            continue;
        char* buf = nullptr;
        size_t n = 0;
        FILE* out = open_memstream(&buf, &n);
        if (!out)
            break;
        int wr = kv__prog_build_image(&w, out);
        fclose(out);
        if (wr == 0 && n != (size_t)w.total)
            abort();
        if (wr == 0)
            images.emplace_back(buf, buf + n);
        free(buf);
    }

    // Run as loaded, then read every stored image back.
    if (req <= 1)
        loadrun::prepare_and_run();
    for (const auto& img : images) {
        // A file this system wrote must load again, with the same code.
        if (loadrun::read_image(img.data(), img.size()) != 0 || program_code() != stored)
            abort();
    }
    loadrun::clear_program();
    return 0;
}
