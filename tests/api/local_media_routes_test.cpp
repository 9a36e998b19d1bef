// Local images and videos, and cached thumbnails, on real libvips and ffmpeg fixtures.
#include "output_fixture.hpp"

#include "api/thumbnails.hpp"
#include "ffmpeg/frame_thumb.hpp"
#include "media_files.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "support/clips.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <future>
#include <set>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;

using test::text;

// "<route>?path=...&w=..." with the path percent-encoded.
std::string local(const std::string& route, const fs::path& path, std::optional<int> w = {}) {
    std::string target = route + "?path=" + test::percent_encoded(path.string(), false);
    // The check is on the optional and not on the number, so a width of 0 is still sent as "&w=0"
    // while an absent one leaves the parameter out.
    if (w) target += "&w=" + std::to_string(*w);
    return target;
}

// `rel` is relative to the output root. No query is added, so a caller can append its own, as the
// "?w=0" request further down does.
std::string thumb(const std::string& rel) {
    return "/thumb/" + test::percent_encoded(rel, true);
}

// An image or frame made by ffmpeg from its test pattern.
void ffmpeg_picture(const fs::path& path, int w, int h) {
    const auto made = platform::run({{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h),
                                      "-frames:v", "1", path.string()}});
    // ASSERT returns from this helper alone: a failed run marks the test as failed, but the
    // calling test goes on to its next line.
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

// A PNG that declares `width` by `height` pixels in a few hundred bytes, as a decompression
// bomb does.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    // PNG stores its integers with the most significant byte first. 12000 is 0x2EE0, so it becomes
    // the bytes 00 00 2E E0.
    const auto big_endian = [](std::uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
    };
    // A PNG chunk is the length, the type, the data and a CRC. The length counts the data alone,
    // while the CRC covers type and data, hence the joined `body`.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = static_cast<std::uint32_t>(::crc32(
            0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(crc);
    };
    // At 3 bytes a pixel plus one filter byte a row, a 12000 by 9000 picture needs 324,009,000
    // bytes of rows. These 4096 zeros are far short of that, so the size exists in the header and
    // nowhere else.
    const std::string rows(4096, '\0');
    std::string packed(::compressBound(rows.size()), '\0');
    // In and out value: it goes in as the room in `packed` and comes back as the length of the
    // compressed data. The string must be cut to it afterwards, or unused zero bytes would end up
    // in the IDAT chunk.
    uLongf packed_size = packed.size();
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
               reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(packed_size);
    // 8-bit RGB, no interlace.
    const std::string header =
        big_endian(width) + big_endian(height) + std::string("\x08\x02\0\0\0", 5);
    // The signature has no zero byte, so it can be joined as a plain literal. The end of the
    // header has three of them, which is why that string is built with an explicit length of 5.
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

// Counts whatever lies in the cache folder, temporary files included, so an exact count in a test
// also shows that no partial file was left behind.
std::size_t cache_size() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(paths::get().THUMBS))
        ++n;
    return n;
}

// The media folder has spaces and non-ASCII letters in its name, so the requests built by local()
// also depend on percent-encoded paths being read back correctly.
class LocalMedia : public test::OutputApiTest {
protected:
    void SetUp() override {
        OutputApiTest::SetUp();
        start();
        media_ = install_.path() / "Ảnh của tôi";
        fs::create_directories(media_);
    }

    // The checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
    // After a failed check the body is therefore still handed to the decoder.
    test::Decoded jpeg_size(const test::HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "image/jpeg");
        EXPECT_TRUE(reply.body.starts_with("\xff\xd8\xff"));
        return test::decoded_size(reply.body);
    }

    fs::path media_;
};

TEST(Thumbnails, WidthsKeysAndNames) {
    // The range is 48 to 800 with both ends included; zero and negative widths go to the lower end
    // instead of being refused.
    for (const auto& [w, clamped] : std::vector<std::pair<std::int64_t, int>>{
             {0, 48}, {10, 48}, {48, 48}, {240, 240}, {800, 800}, {5000, 800}, {-7, 48}}) {
        EXPECT_EQ(thumb_width(w), clamped) << w;
    }
    const auto key = thumb_key("/a/Ảnh.png", 1700000000123456789, 240, false);
    // The key is the path text, the modification time in nanoseconds and the width, joined by "|".
    // A change in one of them gives another cache entry.
    EXPECT_EQ(key, "/a/Ảnh.png|1700000000123456789|240");
    // The name is 20 hex digits and ".jpg". The values are fixed here because a change to the key
    // text or to the hash would leave entries already on disk unfound.
    EXPECT_EQ(thumb_file_name(key), "855cd15d822911cbb09b.jpg");
    // The video mark is part of the key, so a frame and an image thumbnail with the same path,
    // time and width do not share a file.
    const auto video = thumb_key("/a/Ảnh.png", 1700000000123456789, 240, true);
    EXPECT_EQ(video, "/a/Ảnh.png|1700000000123456789|240|v");
    EXPECT_EQ(thumb_file_name(video), "5a92947eb9156a59e517.jpg");
    // "-ss" stands before "-i", so FFmpeg seeks in the input instead of decoding up to that
    // position. The height of -2 keeps the proportions and rounds to an even number. The path with
    // a space stays one argument, without quoting.
    EXPECT_EQ(ffmpeg::frame_command("ff", "1", "/v/a b.mov", 240, "/t/x.tmp.jpg"),
              (std::vector<std::string>{"ff", "-v", "error", "-y", "-ss", "1", "-i", "/v/a b.mov",
                                        "-frames:v", "1", "-vf", "scale=240:-2", "-q:v", "4",
                                        "/t/x.tmp.jpg"}));
}

TEST_F(LocalMedia, ImageThumbnailsOfEveryFormat) {
    test::half_transparent_png(media_ / "alpha.png", 400, 200);
    test::two_colour_jpeg(media_ / "turned.jpg", 400, 200, 6);
    test::two_colour_jpeg(media_ / "huge.jpeg", 5000, 2500, 0);
    ffmpeg_picture(media_ / "pattern.webp", 320, 240);
    ffmpeg_picture(media_ / "pattern.bmp", 320, 240);
    ffmpeg_picture(media_ / "pattern.gif", 320, 240);
    // The same bytes under two names: as "pattern.gif" they are refused, as "gif inside.png" they
    // get a thumbnail. The name decides whether the route takes the file, the content how it is
    // decoded.
    fs::copy_file(media_ / "pattern.gif", media_ / "gif inside.png");
    ffmpeg_picture(media_ / "small.png", 30, 20);

    // Alpha dropped, not laid on a background: the transparent half stays red.
    const auto alpha = client().get(local("/api/local-image", media_ / "alpha.png", 100));
    // 400 by 200 shrunk to a width of 100 is a factor of 4, which gives a height of 50. Three
    // bands mean that the alpha channel is gone.
    const auto size = jpeg_size(alpha);
    EXPECT_EQ(size.width, 100);
    EXPECT_EQ(size.height, 50);
    EXPECT_EQ(size.bands, 3);
    // A point in the left half, at mid height. Both bounds are needed: a white background would
    // raise the blue value, a black one would lower the red.
    const auto red = test::colour_at(alpha.body, 10, 25);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 60);
    // The orientation tag is not applied.
    const auto turned =
        jpeg_size(client().get(local("/api/local-image", media_ / "turned.jpg", 100)));
    // With the tag applied, the picture would be 200 by 400 and its thumbnail 100 by 200. The
    // height of 50 shows that the stored pixels were used as they lie.
    EXPECT_EQ(turned.width, 100);
    EXPECT_EQ(turned.height, 50);
    // Fits w by 2w; the width is clamped to 48..800; never enlarged.
    EXPECT_EQ(jpeg_size(client().get(local("/api/local-image", media_ / "huge.jpeg", 5000))).width,
              800);
    EXPECT_EQ(jpeg_size(client().get(local("/api/local-image", media_ / "alpha.png", 10))).width,
              48);
    // 30 pixels is below even the smallest width of 48, so the picture keeps its own size and is
    // still sent as a JPEG.
    const auto small =
        jpeg_size(client().get(local("/api/local-image", media_ / "small.png", 240)));
    EXPECT_EQ(small.width, 30);
    EXPECT_EQ(small.height, 20);
    for (const char* name : {"pattern.webp", "pattern.bmp", "gif inside.png"}) {
        const auto made = jpeg_size(client().get(local("/api/local-image", media_ / name, 160)));
        EXPECT_EQ(made.width, 160) << name;
        EXPECT_EQ(made.height, 120) << name;
    }
    // w 0 sends the file itself; a GIF is no image kind of these routes.
    const auto own = client().get(local("/api/local-image", media_ / "alpha.png", 0));
    // Equal bytes show that the file was not encoded again; even its alpha channel is still there.
    EXPECT_EQ(own.body, read_file(media_ / "alpha.png"));
    EXPECT_EQ(own.header("Content-Type"), "image/png");
    EXPECT_EQ(client().get(local("/api/local-image", media_ / "pattern.gif", 100)).status, 404);
}

TEST_F(LocalMedia, BadImagesLeaveNothingInTheCache) {
    test::two_colour_jpeg(media_ / "whole.jpg", 800, 600, 0);
    const std::string whole = read_file(media_ / "whole.jpg");
    test::write_file(media_ / "cut.jpg", whole.substr(0, whole.size() / 2));
    // libvips can be built with an SVG loader that recognises the content, so the ".png" name
    // alone would not keep this file away from it.
    test::write_file(media_ / "vector.png",
                     "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
    test::write_file(media_ / "text.webp", "plain text");
    // The same cut bytes also go under the output root, so that the /thumb route meets them too.
    put("P/cut.jpg", whole.substr(0, whole.size() / 2));
    // Not images at all, whatever their names say: refused before any loader runs.
    for (const char* name : {"vector.png", "text.webp"}) {
        const auto reply = client().get(local("/api/local-image", media_ / name, 100));
        EXPECT_EQ(reply.status, 500) << name;
        EXPECT_FALSE(reply.json().at("ok").as_bool());
        // w 0: the bytes as they are, under the type of their name.
        const auto own = client().get(local("/api/local-image", media_ / name, 0));
        EXPECT_EQ(own.status, 200);
        EXPECT_EQ(own.header("Content-Type"),
                  std::string(name).ends_with("png") ? "image/png" : "image/webp");
    }
    // Neither the refusals nor the requests with w 0, which send the file itself, may add an
    // entry.
    EXPECT_EQ(cache_size(), 0u);
    // A truncated JPEG: the decoder usually refuses it, but its worker threads may also
    // report the missing part only as a warning and pad it with grey. Either way the cache
    // holds whole JPEGs only, one per answered thumbnail, and nothing half-written.
    std::size_t answered = 0;
    // The two targets name different files, so if both are answered they make two entries although
    // the bytes are the same.
    for (const auto& target :
         {local("/api/local-image", media_ / "cut.jpg", 100), std::string("/thumb/P/cut.jpg")}) {
        const auto reply = client().get(target);
        if (reply.status == 200) {
            ++answered;
            // The comparison counts as 0 or 1: the local route was asked for 100, while /thumb,
            // asked for no width, gives 100 + 140 = 240.
            EXPECT_EQ(jpeg_size(reply).width, 100 + 140 * (target.starts_with("/thumb/")));
        } else {
            EXPECT_EQ(reply.status, 500);
        }
    }
    EXPECT_EQ(cache_size(), answered);
    for (const auto& entry : fs::directory_iterator(paths::get().THUMBS))
        EXPECT_EQ(test::decoded_size(read_file(entry.path())).bands, 3);
}

// A phone's 108-megapixel photo shrinks while it loads and gets its thumbnail; a picture that
// declares as many pixels in a format that cannot shrink so is refused before it is decoded.
TEST_F(LocalMedia, LargePhotosGetThumbnailsAndBombsAreRefused) {
    test::two_colour_jpeg(media_ / "phone.jpg", 12000, 9000, 0);
    // A plain red picture, so the colour check below holds for it as well as for the red left side
    // of the JPEG. Compression level 0 is the encoder's least effort, which matters at 108 million
    // pixels.
    const auto webp =
        platform::run({{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=red:s=12000x9000", "-frames:v", "1", "-c:v", "libwebp",
                        "-compression_level", "0", (media_ / "phone.webp").string()}});
    ASSERT_EQ(webp.exit_code, 0) << webp.err;
    test::write_file(media_ / "bomb.png", png_declaring(12000, 9000));

    struct Case {
        std::string name;
        int w;
        int width;  // of the thumbnail; 0: refused
    };
    for (const auto& c : std::vector<Case>{{"phone.jpg", 240, 240},
                                           {"phone.jpg", 800, 800},
                                           {"phone.webp", 240, 240},
                                           {"bomb.png", 240, 0}}) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.w));
        const auto reply = client().get(local("/api/local-image", media_ / c.name, c.w));
        if (c.width == 0) {
            EXPECT_EQ(reply.status, 500);
            // The status alone would not tell this refusal from a failed decode, since both give
            // 500; the message does.
            EXPECT_NE(text(reply.json().at("detail")).find("Ảnh quá lớn để xử lý"),
                      std::string::npos)
                << reply.body;
            continue;
        }
        const auto size = jpeg_size(reply);
        EXPECT_EQ(size.width, c.width);
        // 12000 by 9000 is 4:3, so a width of 240 gives 180 and 800 gives 600.
        EXPECT_EQ(size.height, c.width * 3 / 4);
        // Looks at real picture content near the left edge, so a thumbnail of the right size but
        // with grey or empty pixels fails.
        const auto left = test::colour_at(reply.body, 2, size.height / 2);
        EXPECT_GT(left[0], 200);
        EXPECT_LT(left[2], 60);
    }
    // One entry for the JPEG at 240, one for it at 800 and one for the WebP. The refused PNG added
    // none.
    EXPECT_EQ(cache_size(), 3u);
}

TEST_F(LocalMedia, OnlyRegularFilesOfTheAllowedKinds) {
    test::write_file(media_ / "notes.txt", "x");
    // Folders with an image and a video extension: the name alone would let them pass.
    fs::create_directories(media_ / "folder.png");
    fs::create_directories(media_ / "folder.mp4");
    // Opening a FIFO for reading normally blocks until something opens it for writing, so the file
    // type has to be checked before the open. Otherwise this request would hang.
    ASSERT_EQ(::mkfifo((media_ / "pipe.png").c_str(), 0600), 0);
    test::make_clip(media_ / "clip.mov", {320, 180, "10", 1, false});
    test::two_colour_jpeg(media_ / "photo.jpg", 64, 64, 0);
    for (const auto& target : {local("/api/local-image", media_ / "notes.txt"),
                               local("/api/local-image", media_ / "folder.png"),
                               local("/api/local-image", media_ / "pipe.png", 100),
                               local("/api/local-image", media_ / "missing.png"),
                               local("/api/local-video", media_ / "folder.mp4"),
                               local("/api/local-video", media_ / "photo.jpg"),
                               local("/api/local-video", media_ / "missing.mp4")}) {
        const auto reply = client().get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(text(reply.json().at("detail")), "Not Found");
    }
    // A missing path and a width that is no number are faulty requests, answered with 422. The
    // photo exists, so in the second case `w` is what is wrong.
    EXPECT_EQ(client().get("/api/local-image").status, 422);
    EXPECT_EQ(client().get(local("/api/local-image", media_ / "photo.jpg") + "&w=big").status, 422);

    const auto video =
        client().get(local("/api/local-video", media_ / "clip.mov"), {{"Range", "bytes=0-9"}});
    // The range includes both ends, so bytes 0-9 are ten bytes.
    EXPECT_EQ(video.status, 206);
    EXPECT_EQ(video.body, read_file(media_ / "clip.mov").substr(0, 10));
    EXPECT_EQ(video.header("Content-Type"), "video/quicktime");
    EXPECT_FALSE(video.header("Cache-Control"));
}

TEST_F(LocalMedia, VideoFramesAreExactlyTheWidth) {
    test::make_clip(media_ / "clip.mov", {320, 180, "10", 2, false});
    test::make_clip(media_ / "short.mp4", {320, 240, "10", 0.5, false});
    const auto frame = jpeg_size(client().get(local("/api/local-image", media_ / "clip.mov", 0)));
    // For a video, w 0 does not send the file as it does for an image; it gives a frame 240 wide.
    // The exact height would be 240 * 180 / 320 = 135, which is odd and so gets rounded to an even
    // one.
    EXPECT_EQ(frame.width, 240);
    EXPECT_EQ(frame.height % 2, 0);
    EXPECT_EQ(jpeg_size(client().get(local("/api/local-image", media_ / "clip.mov", 500))).width,
              500);
    // Shorter than the first seek position: the first frame.
    const auto first =
        jpeg_size(client().get(local("/api/local-image", media_ / "short.mp4", 100)));
    EXPECT_EQ(first.width, 100);
    EXPECT_EQ(first.height % 2, 0);
    // 100 * 240 / 320 is 75, so rounding to an even height may give 74 or 76.
    EXPECT_LE(std::abs(first.height - 75), 1);
    // Without FFmpeg a frame made once is still answered; a new one is not made.
    const std::string saved_path = ::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    // This frame was cached at width 500 above, so no FFmpeg run is needed to answer it.
    EXPECT_EQ(jpeg_size(client().get(local("/api/local-image", media_ / "clip.mov", 500))).width,
              500);
    // Width 300 was not asked for before and would need a run. EXPECT matters here: an ASSERT that
    // failed would leave the test with PATH still changed for the whole process.
    EXPECT_EQ(client().get(local("/api/local-image", media_ / "clip.mov", 300)).status, 404);
    ::setenv("PATH", saved_path.c_str(), 1);
    // Neither position gives a frame.
    test::write_file(media_ / "broken.mp4", "not a video");
    EXPECT_EQ(client().get(local("/api/local-image", media_ / "broken.mp4", 100)).status, 404);
    // The failed runs above must not leave their temporary output behind.
    for (const auto& entry : fs::directory_iterator(paths::get().THUMBS))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp.jpg")) << entry.path();
}

// Frames that wait for FFmpeg, more of them than there are workers, leave the workers to the
// other routes.
TEST_F(LocalMedia, FramesWaitingForFFmpegHoldNoWorker) {
    const fs::path marks = install_.path() / "marks";
    fs::create_directories(marks);
    const fs::path frame = media_ / "frame.jpg";
    test::two_colour_jpeg(frame, 64, 48, 0);
    // A stand-in FFmpeg: says it has started, waits until it is let go, then gives its frame.
    const fs::path tool = paths::get().BASE / "bin" / "ffmpeg";
    fs::create_directories(tool.parent_path());
    // `$$` is the shell's process id, so concurrent runs leave separate marks. `eval out=\${$#}`
    // picks the last argument, which is where the frame command puts its output path.
    test::write_file(tool, "#!/bin/sh\ntouch '" + marks.string() +
                               "/started.'$$\n"
                               "while [ ! -e '" +
                               marks.string() +
                               "/go' ]; do sleep 0.05; done\n"
                               "eval out=\\${$#}\ncp '" +
                               frame.string() + "' \"$out\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    // Marks are not removed when a run ends, so this counts the runs started so far, not those
    // still running.
    const auto started = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(marks))
            n += entry.path().filename().string().starts_with("started.");
        return n;
    };

    std::vector<std::unique_ptr<test::RawConnection>> frames;
    for (std::size_t i = 0; i < Runtime::kWorkerThreads + 4; ++i) {
        const fs::path clip = media_ / ("clip " + std::to_string(i) + ".mp4");
        test::write_file(clip, "video");
        frames.push_back(std::make_unique<test::RawConnection>(client().port()));
        // Sends without waiting for the reply, which lets one thread keep more requests open than
        // there are workers.
        frames.back()->send("GET " + local("/api/local-image", clip, 100) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(client().port()) +
                            "\r\nConnection: close\r\n\r\n");
    }
    // Three runs at a time is the limit the test expects; the remaining requests wait for a free
    // place.
    ASSERT_TRUE(wait_until([&] { return started() == 3; }));
    // With w 0 the image file itself is sent, so this request needs a worker but no FFmpeg.
    auto other = std::async(std::launch::async,
                            [&] { return client().get(local("/api/local-image", frame, 0)); });
    other.wait_for(std::chrono::seconds(60));
    // Answered while the three runs still waited: none has ended, none more has started.
    EXPECT_EQ(started(), 3u);
    // The runs look for this file every 0.05 seconds. Later runs find it at once and do not wait.
    test::write_file(marks / "go", "");
    EXPECT_EQ(other.get().status, 200);
    for (auto& connection : frames) {
        const auto reply = connection->read_until_closed(std::chrono::seconds(120));
        EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200")) << reply.bytes.substr(0, 200);
    }
    // One run for each clip over the whole test: nothing was dropped and nothing was run twice.
    EXPECT_EQ(started(), frames.size());
}

TEST_F(LocalMedia, OutputThumbnailsAreCachedByPathTimeAndWidth) {
    // put() supplies the path of the file; its empty content is then replaced by a real PNG.
    const fs::path photo = put("P/Ảnh 1.png", "");
    test::half_transparent_png(photo, 600, 300);
    fs::create_directories(root() / "P");
    test::make_clip(root() / "P" / "v.mp4", {320, 180, "10", 2, false});
    test::make_clip(root() / "P" / "v.mov", {320, 180, "10", 1, false});

    const auto first = client().get(thumb("P/Ảnh 1.png"));
    EXPECT_EQ(jpeg_size(first).width, 240);
    EXPECT_EQ(first.header("Cache-Control"), "max-age=86400");
    struct stat info {};
    ASSERT_EQ(::stat(photo.c_str(), &info), 0);
    // The key holds the time as one number of nanoseconds: 1700000000 s and 123456789 ns become
    // 1700000000123456789. Seconds alone would give another file name.
    const std::int64_t mtime =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // Works out the cache file's name from the outside, which pins down that the key uses this
    // full path and the default width of 240.
    const fs::path entry =
        paths::get().THUMBS / thumb_file_name(thumb_key(photo.string(), mtime, 240, false));
    ASSERT_TRUE(fs::exists(entry));
    const auto made_at = fs::last_write_time(entry);

    // Asked again: the same entry, untouched.
    EXPECT_EQ(client().get(thumb("P/Ảnh 1.png")).body, first.body);
    // An equal body could also come from making the thumbnail again; the unchanged write time
    // rules that out.
    EXPECT_EQ(fs::last_write_time(entry), made_at);
    EXPECT_EQ(cache_size(), 1u);
    // The same file by another path text is another entry.
    EXPECT_EQ(
        jpeg_size(client().get(local("/api/local-image", root() / "P" / "." / "Ảnh 1.png", 240)))
            .width,
        240);
    EXPECT_EQ(cache_size(), 2u);
    // w 0 gives the smallest width.
    EXPECT_EQ(jpeg_size(client().get(thumb("P/Ảnh 1.png") + "?w=0")).width, 48);
    EXPECT_EQ(cache_size(), 3u);
    // A new modification time: a new entry, the old one stays.
    fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(5));
    client().get(thumb("P/Ảnh 1.png"));
    // The four entries are 240 by the plain path, 240 by the path with the dot, 48, and 240 with
    // the new time.
    EXPECT_EQ(cache_size(), 4u);
    EXPECT_TRUE(fs::exists(entry));

    EXPECT_EQ(jpeg_size(client().get("/thumb/P/v.mp4?w=100")).width, 100);
    // v.mov is a real clip, so its 404 comes from its kind, although the local image route does
    // give frames of such files. The others are a path that climbs out of the root, a folder, an
    // absolute path and a missing file.
    for (const char* target : {"/thumb/P/v.mov", "/thumb/P/../../secret.png", "/thumb/P",
                               "/thumb//etc/passwd", "/thumb/P/missing.png"}) {
        EXPECT_EQ(client().get(target).status, 404) << target;
    }
}

TEST_F(LocalMedia, ParallelRequestsMakeOneThumbnail) {
    test::noise_jpeg(media_ / "big.jpg", 3000, 2000, 90);
    const std::string target = local("/api/local-image", media_ / "big.jpg", 320);
    // The counter runs on through the whole process, so the test compares it with its earlier
    // value.
    const std::uint64_t before = thumbnails_made();
    std::vector<std::future<test::HttpReply>> replies;
    for (int i = 0; i < 20; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return client().get(target); }));
    // A set keeps equal bodies once, so a size of 1 means that the twenty replies were identical.
    std::set<std::string> bodies;
    for (auto& reply : replies) {
        const auto got = reply.get();
        EXPECT_EQ(got.status, 200);
        bodies.insert(got.body);
    }
    // The cache would hold one file even if several requests had each made it and replaced it; the
    // counter shows that the work was done once.
    EXPECT_EQ(thumbnails_made() - before, 1u);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(test::decoded_size(*bodies.begin()).width, 320);
    EXPECT_EQ(cache_size(), 1u);
}

}  // namespace
}  // namespace corvane::api
