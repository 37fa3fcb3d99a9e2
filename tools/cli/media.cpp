// FFmpeg's libraries on the host side: reading the library's WAV files, decoding an input as
// the library decodes it, and encoding the stems into the chosen format.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "host.h"

namespace {

// Resampler output, encoder input and the WAV check in open_wav_blocks share this rate, so one
// timestamp tick in encode_stream is one frame.
constexpr int SAMPLE_RATE = 44100;
// The library refuses streams faster than this; so does the copy of its decoder here.
constexpr int MAX_INPUT_RATE = 768000;
constexpr int PCM_FRAME = 4096;  // frames per encoder frame where the encoder takes any size
// At 44.1 kHz this is about 1.5 seconds, or 512 KiB of stereo float, so a long input is never held
// in memory whole.
constexpr size_t BLOCK_FRAMES = 65536;  // frames a block source hands on at a time

// FFmpeg's free functions take the address of the pointer and null it. Here that nulls the
// deleter's own copy, which is harmless because unique_ptr is dropping the value anyway.
template <typename T, void (*Free)(T **)>
struct FreeRef {
    void operator()(T *p) const { Free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FreeRef<AVFormatContext, avformat_close_input>>;
using CodecPtr = std::unique_ptr<AVCodecContext, FreeRef<AVCodecContext, avcodec_free_context>>;
using SwrPtr = std::unique_ptr<SwrContext, FreeRef<SwrContext, swr_free>>;
using FramePtr = std::unique_ptr<AVFrame, FreeRef<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, FreeRef<AVPacket, av_packet_free>>;

// An output context: closes its file and frees itself.
struct OutputFree {
    void operator()(AVFormatContext *oc) const {
        // avformat_free_context does not close the file. On success encode_stream has already
        // closed it, which leaves pb null, so it is not closed twice.
        if (oc->pb) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// Each row gives the name users choose, the encoder, the muxer and whether a bit rate applies.
// find_format hands out pointers into this table, which stay valid for the whole run.
const Format FORMATS[] = {
    {"wav", "pcm_s16le", "wav", false},
    {"flac", "flac", "flac", false},
    {"mp3", "libmp3lame", "mp3", true},
    {"ogg", "libvorbis", "ogg", true},
};

// Returns an empty string on success, else the message. The context goes to *input as soon as it
// is open, so a later failure still closes it through its owner.
std::string open_input(const std::string &path, InputPtr *input, int *stream) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return "cannot open " + path;
    input->reset(fmt);
    if (avformat_find_stream_info(fmt, nullptr) < 0) return "no stream info for " + path;
    *stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (*stream < 0) return "no audio stream in " + path;
    return "";
}

// The library's choice of input layout: mono and stereo by their channel count, more
// channels with their own layout, so the resampler downmixes all of them.
void stream_layout(int channels, const AVChannelLayout &decoded, AVChannelLayout *out) {
    // *out is overwritten without being freed, so it must not own a channel map on entry. Six
    // channels with no stated order get FFmpeg's default six-channel layout; a count of zero falls
    // through to stereo.
    if (channels == 1)
        *out = AV_CHANNEL_LAYOUT_MONO;
    else if (channels > 2 && decoded.nb_channels == channels && decoded.order != AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_copy(out, &decoded);
    else if (channels > 2)
        av_channel_layout_default(out, channels);
    else
        *out = AV_CHANNEL_LAYOUT_STEREO;
}

// Copying this struct copies the layout's pointer to any custom channel map, not the map itself,
// so just one of the copies may be uninitialised.
struct ResampleInput {
    AVChannelLayout layout = {};
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
};

// The caller owns the result; null means the rate is too high or the resampler could not be set
// up. The output is interleaved stereo float at SAMPLE_RATE whatever the input.
SwrContext *make_resampler(const ResampleInput &in) {
    if (in.rate > MAX_INPUT_RATE) return nullptr;
    SwrContext *swr = nullptr;
    AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, SAMPLE_RATE,
                            const_cast<AVChannelLayout *>(&in.layout), in.format, in.rate, 0, nullptr) < 0 ||
        !swr)
        return nullptr;
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

// The library's decoder, step for step: the same resampler set-up, a new one when a frame
// changes rate, format or layout, and the resampler drained at each change and at the end.
struct LibraryDecoder {
    // Describes the input swr was built for; match replaces the two together.
    ResampleInput cfg;
    SwrPtr swr;
    // Borrowed, and must be set before the first convert. Interleaved stereo is appended here, two
    // floats a frame.
    std::vector<float> *out;

    ~LibraryDecoder() { av_channel_layout_uninit(&cfg.layout); }

    // Grows the output by the resampler's upper bound, converts into the new space, then cuts back
    // to what arrived. With 2000 floats held, a bound of 1100 frames and 1000 delivered, the size
    // goes to 4200 and then 4000. A null input with count 0 flushes the resampler's buffered
    // samples.
    bool convert(const uint8_t **in, int count) {
        int room = swr_get_out_samples(swr.get(), count);
        if (room <= 0) return count == 0 || room == 0;
        size_t held = out->size();
        out->resize(held + 2 * (size_t)room);
        // Taken after the resize, which may move the vector's storage.
        uint8_t *dst[1] = {(uint8_t *)(out->data() + held)};
        int got = swr_convert(swr.get(), dst, room, in, count);
        out->resize(held + 2 * (size_t)(got > 0 ? got : 0));
        return got >= 0;
    }
    bool drain() {
        while (swr_get_out_samples(swr.get(), 0) > 0) {
            size_t before = out->size();
            if (!convert(nullptr, 0)) return false;
            // The bound can stay above zero when nothing more comes out; without this check the
            // loop would not end.
            if (out->size() == before) break;
        }
        return true;
    }
    // Makes sure swr fits the frame before it is converted, rebuilding it if needed. A frame that
    // gives no rate or no channel count keeps the current one. One or two channels are compared by
    // count alone, because stream_layout gives those counts fixed layouts.
    bool match(const AVFrame *frame) {
        int rate = frame->sample_rate > 0 ? frame->sample_rate : cfg.rate;
        AVSampleFormat format = (AVSampleFormat)frame->format;
        bool same_layout = frame->ch_layout.nb_channels == 0 ||
                           (frame->ch_layout.nb_channels <= 2
                                ? frame->ch_layout.nb_channels == cfg.layout.nb_channels
                                : av_channel_layout_compare(&frame->ch_layout, &cfg.layout) == 0);
        if (rate == cfg.rate && format == cfg.format && same_layout) return true;
        // The old resampler still holds a tail of samples. They must go out before it is replaced,
        // or they would be lost from the middle of the audio.
        if (!drain()) return false;
        ResampleInput next;
        if (same_layout)
            av_channel_layout_copy(&next.layout, &cfg.layout);
        else
            stream_layout(frame->ch_layout.nb_channels, frame->ch_layout, &next.layout);
        next.format = format;
        next.rate = rate;
        swr.reset(make_resampler(next));
        // next already has its own copy of the layout, so the old one can be freed. The plain
        // assignment then hands next's channel map to cfg, which is why next is not uninitialised.
        av_channel_layout_uninit(&cfg.layout);
        cfg = next;
        return swr != nullptr;
    }
    // Empties the decoder into out. Any non-zero code from avcodec_receive_frame ends the loop
    // with success, so false means that match or convert failed.
    bool take(AVCodecContext *codec, AVFrame *frame) {
        while (avcodec_receive_frame(codec, frame) == 0) {
            // extended_data rather than data, because planar audio with more than eight channels
            // does not fit in data's fixed array.
            bool ok = match(frame) && convert((const uint8_t **)frame->extended_data, frame->nb_samples);
            av_frame_unref(frame);
            if (!ok) return false;
        }
        return true;
    }
};

// Converts interleaved 16-bit stereo into an encoder frame of its sample format.
void fill_frame(AVFrame *fr, const int16_t *src, int n) {
    // n counts frames, so 2 * n samples are read from src. The cases are the formats pick_format
    // can return; a format added there needs a case here.
    switch ((AVSampleFormat)fr->format) {
    case AV_SAMPLE_FMT_S16: memcpy(fr->data[0], src, (size_t)n * 2 * sizeof(int16_t)); break;
    case AV_SAMPLE_FMT_S16P:
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) ((int16_t *)fr->data[c])[i] = src[2 * i + c];
        break;
    // The 16 bits go into the upper half of the 32-bit sample: 1 becomes 65536 and -32768 becomes
    // the lowest int32_t. Multiplying avoids shifting a negative value.
    case AV_SAMPLE_FMT_S32P:
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) ((int32_t *)fr->data[c])[i] = (int32_t)src[2 * i + c] * 65536;
        break;
    default:  // AV_SAMPLE_FMT_FLTP
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) ((float *)fr->data[c])[i] = src[2 * i + c] / 32768.0f;
        break;
    }
}

// 16-bit where the encoder offers it, else the planar formats lossy encoders take.
AVSampleFormat pick_format(const AVCodec *codec) {
    static const AVSampleFormat PREFERRED[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32P,
                                               AV_SAMPLE_FMT_FLTP};
    // The outer loop runs over our list, so our order decides and not the encoder's: one that
    // lists S32P before S16P still gets S16P.
    for (AVSampleFormat want : PREFERRED)
        for (const AVSampleFormat *f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    return AV_SAMPLE_FMT_NONE;
}

// Moves the packets the encoder has ready into the file. EAGAIN (it wants another frame) and EOF
// (it is fully flushed) are both normal ends.
bool write_packets(AVCodecContext *c, AVFormatContext *oc, AVPacket *pkt) {
    for (;;) {
        int rc = avcodec_receive_packet(c, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // Writing the header may change the stream's time base, so timestamps are converted from
        // the encoder's. With a stream base of 1/1000, frame 44100 would become 1000.
        av_packet_rescale_ts(pkt, c->time_base, oc->streams[0]->time_base);
        pkt->stream_index = 0;
        // This call takes over the packet's reference and leaves pkt blank, so it can be reused
        // without an unref.
        if (av_interleaved_write_frame(oc, pkt) < 0) return false;
    }
}

}  // namespace

// Applies to lossy formats when the requested bit rate is zero or negative.
const int DEFAULT_BITRATE_KBPS = 192;

const Format *find_format(const std::string &name) {
    for (const Format &f : FORMATS)
        if (name == f.name) return &f;
    return nullptr;
}

// An empty result means that the encoder, a sample format fill_frame can produce and the muxer are
// all present.
std::string check_encoder(const Format &f) {
    const AVCodec *codec = avcodec_find_encoder_by_name(f.encoder);
    if (!codec || pick_format(codec) == AV_SAMPLE_FMT_NONE || !av_guess_format(f.muxer, nullptr, nullptr))
        return std::string("cannot write ") + f.name + ": this FFmpeg has no " + f.encoder + " encoder";
    return "";
}

// The log level is global to libavutil, so this affects every FFmpeg call in the process.
void set_ffmpeg_verbose(bool verbose) { av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_ERROR); }

// Pulls blocks of interleaved 16-bit stereo from next until it returns an empty one, and passes an
// error from next on unchanged. A failure after the file is opened leaves the partial file at
// path. A source with no audio still gives a file with header and trailer.
std::string encode_stream(const BlockSource &next, const std::string &path, const Format &f, int bitrate_kbps,
                          const std::string &title) {
    const std::string fail = "cannot write " + path;
    const AVCodec *codec = avcodec_find_encoder_by_name(f.encoder);
    if (!codec) return check_encoder(f);
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, f.muxer, path.c_str()) < 0 || !raw) return fail;
    OutputPtr oc(raw);
    AVStream *st = avformat_new_stream(oc.get(), nullptr);
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!st || !c) return "out of memory";
    c->sample_rate = SAMPLE_RATE;
    c->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    c->sample_fmt = pick_format(codec);
    c->time_base = {1, SAMPLE_RATE};
    if (f.lossy) c->bit_rate = (int64_t)(bitrate_kbps > 0 ? bitrate_kbps : DEFAULT_BITRATE_KBPS) * 1000;
    // Such containers keep the codec's headers in the file header. The flag must be set before
    // avcodec_open2, which prepares those headers for the parameters copied below.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return "cannot open the " + std::string(f.encoder) + " encoder";
    if (avcodec_parameters_from_context(st->codecpar, c.get()) < 0) return fail;
    st->time_base = {1, SAMPLE_RATE};
    if (!title.empty()) {
        av_dict_set(&oc->metadata, "title", title.c_str(), 0);
        av_dict_set(&st->metadata, "title", title.c_str(), 0);  // Ogg keeps its tags per stream
    }
    // A file that does not take its bytes says why (a full disk: No space left on device).
    auto failed = [&](int code) {
        if (code >= 0 && oc->pb) code = oc->pb->error;
        // Only small positive values are system error numbers; FFmpeg's own codes come out as
        // large tags that strerror does not know. Callers without a code pass 0, and the file's
        // stored error is used if there is one.
        const int e = AVUNERROR(code);
        return code < 0 && e > 0 && e < 4096 ? fail + ": " + strerror(e) : fail;
    };
    const int opened = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) return failed(opened);
    if (avformat_write_header(oc.get(), nullptr) < 0) return failed(0);

    FramePtr fr(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!fr || !pkt) return "out of memory";
    // Encoders such as MP3 fix the frame size; PCM reports 0.
    int size = c->frame_size > 0 ? c->frame_size : PCM_FRAME;
    fr->nb_samples = size;
    fr->format = c->sample_fmt;
    fr->sample_rate = SAMPLE_RATE;
    av_channel_layout_copy(&fr->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(fr.get(), 0) < 0) return "out of memory";
    // Blocks from the source, cut into encoder frames of `size`; only the last is shorter.
    std::vector<int16_t> held, block;
    size_t used = 0;  // frames of held already encoded
    int64_t pts = 0;
    bool ended = false;
    // With frames of 4096 and blocks of 10000, two frames use 8192. The 1808 left over move to the
    // front, and the next block makes 11808. If the source ends there instead, the 1808 go out as
    // the short last frame.
    while (!ended || used < held.size() / 2) {
        if (!ended && held.size() / 2 - used < (size_t)size) {
            held.erase(held.begin(), held.begin() + 2 * used);
            used = 0;
            std::string err = next(&block);
            if (!err.empty()) return err;
            ended = block.empty();
            held.insert(held.end(), block.begin(), block.end());
            // Checks again before encoding, since one block may not fill a frame.
            continue;
        }
        // The encoder may still hold a reference to the last frame's buffer; this gives fr a
        // buffer of its own before it is overwritten.
        if (av_frame_make_writable(fr.get()) < 0) return "out of memory";
        const int n = (int)std::min<size_t>((size_t)size, held.size() / 2 - used);
        fr->nb_samples = n;
        fill_frame(fr.get(), held.data() + 2 * used, n);
        fr->pts = pts;
        used += (size_t)n;
        pts += n;
        // Collecting the packets after each frame leaves the encoder ready to accept the next one.
        if (avcodec_send_frame(c.get(), fr.get()) < 0 || !write_packets(c.get(), oc.get(), pkt.get())) return failed(0);
    }
    // A null frame makes the encoder release what it has buffered; this must come before the
    // trailer.
    if (avcodec_send_frame(c.get(), nullptr) < 0 || !write_packets(c.get(), oc.get(), pkt.get())) return failed(0);
    if (av_write_trailer(oc.get()) < 0) return failed(0);
    // Output is buffered, so a failed write may show up only here or on closing. The error is read
    // first because avio_closep nulls pb.
    const int error = oc->pb->error;
    const int closed = avio_closep(&oc->pb);
    if (error < 0 || closed < 0) return failed(error < 0 ? error : closed);
    return "";
}

namespace {
int16_t to_pcm16(float x) {
    // NaN is the one value unequal to itself. Without this line fmin and fmax would drop the NaN
    // and return 1.0, a full-scale click.
    if (x != x) return 0;
    x = std::fmax(-1.0f, std::fmin(1.0f, x));
    return (int16_t)lrintf(x * PCM16_FULL_SCALE);
}

// A WAV file the library wrote, read a packet at a time.
struct WavBlocks {
    InputPtr input;
    int idx = -1;
    PacketPtr pkt{av_packet_alloc()};
    // error is set while opening and returned by each read, so a failed open reaches the consumer
    // as a read error.
    std::string path, error;

    std::string read(std::vector<int16_t> *block) {
        block->clear();
        if (!error.empty()) return error;
        while (av_read_frame(input.get(), pkt.get()) >= 0) {
            const bool ours = pkt->stream_index == idx;
            // A frame is 4 bytes and any partial one is cut off: 4098 bytes give 1024 frames, 2048
            // samples. The bytes can be used without a decoder because open_wav_blocks accepts
            // nothing but 16-bit stereo PCM.
            if (ours) block->assign((const int16_t *)pkt->data, (const int16_t *)pkt->data + pkt->size / 4 * 2);
            av_packet_unref(pkt.get());
            // A packet too small for one frame is skipped, because an empty block means the end to
            // the caller.
            if (ours && !block->empty()) return "";
        }
        return "";
    }
};

// Never returns null; failures are kept in error. Shared ownership lets the reader live in a
// BlockSource lambda, which must be copyable, while the reader holds unique pointers.
std::shared_ptr<WavBlocks> open_wav_blocks(const std::string &path) {
    auto w = std::make_shared<WavBlocks>();
    w->path = path;
    w->error = open_input(path, &w->input, &w->idx);
    if (w->error.empty()) {
        const AVCodecParameters *par = w->input->streams[w->idx]->codecpar;
        if (par->codec_id != AV_CODEC_ID_PCM_S16LE || par->ch_layout.nb_channels != 2 ||
            par->sample_rate != SAMPLE_RATE)
            w->error = path + " is not 16-bit stereo 44.1 kHz PCM";
        else if (!w->pkt)
            w->error = "out of memory";
    }
    return w;
}

// An input decoded as the library decodes it, a few packets at a time.
struct DecodedBlocks {
    InputPtr input;
    int idx = -1;
    CodecPtr codec;
    FramePtr frame{av_frame_alloc()};
    PacketPtr pkt{av_packet_alloc()};
    LibraryDecoder d;
    // d.out points at this vector, so the object must stay where open_decoded_blocks created it.
    std::vector<float> pending;  // decoded, not handed on yet
    size_t at = 0;               // frames of pending handed on
    bool ended = false;
    std::string path, error;

    // The next `frames` frames into out (fewer, then none, at the end).
    std::string read(size_t frames, std::vector<float> *out) {
        out->clear();
        if (!error.empty()) return error;
        // Decodes until enough frames are waiting or the input ends. What was handed on is erased
        // first, so pending stays near the size of one request.
        while (!ended && pending.size() / 2 - at < frames) {
            pending.erase(pending.begin(), pending.begin() + 2 * at);
            at = 0;
            if (av_read_frame(input.get(), pkt.get()) >= 0) {
                if (pkt->stream_index == idx) avcodec_send_packet(codec.get(), pkt.get());
                av_packet_unref(pkt.get());
                // Storing the message makes later reads fail the same way instead of going on with
                // a broken decoder.
                if (!d.take(codec.get(), frame.get())) return error = "cannot decode " + path;
            } else {
                // A null packet makes the decoder give up its delayed frames; the resampler's tail
                // follows after them.
                avcodec_send_packet(codec.get(), nullptr);
                if (!d.take(codec.get(), frame.get()) || !d.drain()) return error = "cannot decode " + path;
                ended = true;
            }
        }
        // For 100000 frames read 65536 at a time, the results are 65536, 34464 and then 0.
        const size_t n = std::min(frames, pending.size() / 2 - at);
        out->assign(pending.begin() + 2 * at, pending.begin() + 2 * (at + n));
        at += n;
        return "";
    }
};

std::shared_ptr<DecodedBlocks> open_decoded_blocks(const std::string &path) {
    auto s = std::make_shared<DecodedBlocks>();
    s->path = path;
    s->d.out = &s->pending;
    // A reference to the stored error, so each early return below both records the message and
    // hands back the object.
    std::string &err = s->error;
    err = open_input(path, &s->input, &s->idx);
    if (!err.empty()) return s;
    AVStream *stream = s->input->streams[s->idx];
    const AVCodec *dec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!dec) return err = "no decoder for " + path, s;
    s->codec.reset(avcodec_alloc_context3(dec));
    if (!s->codec || !s->frame || !s->pkt) return err = "out of memory", s;
    avcodec_parameters_to_context(s->codec.get(), stream->codecpar);
    if (avcodec_open2(s->codec.get(), dec, nullptr) < 0) return err = "cannot open the decoder for " + path, s;
    // A first guess from the stream's header; match corrects it if the decoded frames differ.
    s->d.cfg.rate = s->codec->sample_rate > 0 ? s->codec->sample_rate : SAMPLE_RATE;
    s->d.cfg.format = s->codec->sample_fmt;
    stream_layout(stream->codecpar->ch_layout.nb_channels, s->codec->ch_layout, &s->d.cfg.layout);
    s->d.swr.reset(make_resampler(s->d.cfg));
    if (!s->d.swr) err = "cannot resample " + path;
    return s;
}
}  // namespace

// Writes the decoded input times gain as float, so samples beyond full scale are kept without
// clipping. A failure to open the input appears at the first read, when the output file already
// exists.
std::string write_scaled_input(const std::string &input, double gain, const std::string &path) {
    std::shared_ptr<DecodedBlocks> in = open_decoded_blocks(input);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path + ": " + strerror(errno);
    // A 32-bit float WAV file: its sizes are filled in once the data is written.
    auto header = [&](uint32_t data_bytes) {
        // The RIFF size covers what follows its own field: 4 bytes of WAVE, 24 of the format chunk
        // and 8 of the data chunk's header, 36 in all, plus the data. A frame is 8 bytes, so a
        // second is 352800.
        const uint32_t rate = SAMPLE_RATE, byte_rate = SAMPLE_RATE * 8, riff = 36 + data_bytes, fmt_size = 16;
        const uint16_t format = 3, channels = 2, align = 8, bits = 32;
        fwrite("RIFF", 1, 4, f), fwrite(&riff, 4, 1, f), fwrite("WAVEfmt ", 1, 8, f), fwrite(&fmt_size, 4, 1, f);
        fwrite(&format, 2, 1, f), fwrite(&channels, 2, 1, f), fwrite(&rate, 4, 1, f), fwrite(&byte_rate, 4, 1, f);
        fwrite(&align, 2, 1, f), fwrite(&bits, 2, 1, f), fwrite("data", 1, 4, f), fwrite(&data_bytes, 4, 1, f);
    };
    // Reserves the header's 44 bytes, so that the later rewrite does not touch the audio.
    header(0);
    std::vector<float> block;
    uint64_t bytes = 0;
    std::string err;
    for (;;) {
        err = in->read(BLOCK_FRAMES, &block);
        if (!err.empty() || block.empty()) break;
        for (float &x : block) x = (float)(x * gain);
        bytes += fwrite(block.data(), sizeof(float), block.size(), f) * sizeof(float);
        // The sizes in a WAV header are 32-bit; at 352800 bytes a second this limit comes after
        // about 3 hours 22 minutes.
        if (bytes > 0xFFFFFFF0u) {
            err = input + " is too long for --clip-mode rescale (at most 3 hours)";
            break;
        }
    }
    if (err.empty()) {
        fseek(f, 0, SEEK_SET);
        header((uint32_t)bytes);
    }
    // ferror remembers a failure of any earlier fwrite, so those calls need no checks of their
    // own. errno is saved because fclose may change it, and fclose can itself fail when it flushes
    // the last bytes.
    const bool failed = ferror(f) != 0;
    const int saved = errno;
    if (fclose(f) != 0 && err.empty()) err = "cannot write " + path + ": " + strerror(errno);
    if (failed && err.empty()) err = "cannot write " + path + ": " + strerror(saved);
    return err;
}

// Scales each block as it is pulled and limits the result to full scale, so a gain above 1 clips
// instead of wrapping round. With a gain of 0.5, 20000 becomes 10000.
BlockSource scaled_blocks(BlockSource source, double gain) {
    return [source, gain](std::vector<int16_t> *block) {
        std::string err = source(block);
        for (int16_t &v : *block) v = (int16_t)std::lrint(std::fmax(-PCM16_FULL_SCALE, std::fmin(PCM16_FULL_SCALE, v * gain)));
        return err;
    };
}

// Reads the source to its end, so encoding the same audio needs a new one. *peak is only ever
// raised: the caller must initialise it, and may use one variable across several sources.
std::string peak_of(const BlockSource &source, int *peak) {
    std::vector<int16_t> block;
    for (;;) {
        std::string err = source(&block);
        if (!err.empty() || block.empty()) return err;
        // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
        for (int16_t v : block) *peak = std::max(*peak, std::abs((int)v));
    }
}

// Copies of the returned source share one reader and so one position in the file. An open failure
// is reported by the first call.
BlockSource wav16_blocks(const std::string &path) {
    std::shared_ptr<WavBlocks> w = open_wav_blocks(path);
    return [w](std::vector<int16_t> *block) { return w->read(block); };
}

// Subtracts the vocals from the input, sample by sample. The vocals file sets the length, and
// input beyond it is not read. The result lines up only while DecodedBlocks yields the same frames
// as the library's own decoder.
BlockSource no_vocals_blocks(const std::string &input, const std::string &vocals_wav) {
    std::shared_ptr<WavBlocks> vocals = open_wav_blocks(vocals_wav);
    std::shared_ptr<DecodedBlocks> mix = open_decoded_blocks(input);
    auto decoded = std::make_shared<std::vector<float>>();
    return [vocals, mix, decoded](std::vector<int16_t> *block) {
        std::string err = vocals->read(block);
        // Asks for exactly as many frames as the vocals block holds, which keeps both readers at
        // the same position.
        if (err.empty() && !block->empty()) err = mix->read(block->size() / 2, decoded.get());
        if (!err.empty()) return err;
        for (size_t i = 0; i < block->size(); ++i) {
            const float x = i < decoded->size() ? (*decoded)[i] : 0.0f;  // past the input's end: silence
            (*block)[i] = to_pcm16(x - (*block)[i] / PCM16_FULL_SCALE);
        }
        return std::string();
    };
}
