/*
 * Turns a log database into a gzipped, base64-encoded form post and an HTML page of links.
 * upload_parsed_log drives the run: it parses the database, stores the JSON on disk, posts what
 * upload_form builds and looks for an id in the reply. Without parsed turns or a single id it
 * returns one line of text instead of the page. The functions share no state beyond the
 * environment setting that gives the base URL.
 */
#include "proxy/LogUpload.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

#include "base/Console.h"
#include "base/FileNames.h"
#include "base/Masking.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "base/Util.h"
#include "game/Requests.h"
#include "store/Database.h"

namespace grumvale {

std::string log_upload_base() {
    // A variable set to an empty string counts as unset, since the paths appended later would
    // otherwise form a URL without a host. Those paths start with "/", so the value should not end
    // in one.
    std::optional<std::string> value = lookup_env(kLogUploadUrlSetting);
    return value && !value->empty() ? *value : std::string(kLogUploadUrlDefault);
}

std::string gzip_bytes(std::string_view bytes) {
    z_stream stream{};
    // 15 window bits plus 16: the gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start compression");
    // deflateBound gives the worst-case size for this stream, so a single deflate call with
    // Z_FINISH can take all input and end the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    // total_out is the real compressed length; the rest of the buffer is cut off.
    out.resize(stream.total_out);
    // Runs before the result check so that zlib's state is released on the failure path too.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Params upload_form(const lua::LogInfo& info, const std::string& json) {
    return {{"action", "store"},
            {"playerid", std::to_string(info.player_id)},
            {"secretkey", info.key_hash},
            {"charactername", info.character_name},
            {"ascensionnumber", std::to_string(info.ascension_number)},
            {"base64gzippedjsonlog", base64_encode(gzip_bytes(json))}};
}

std::optional<std::string> log_id_in_reply(std::string_view reply) {
    std::vector<std::vector<std::string>> ids = regex_groups("logid: ([0-9a-z]{40})", reply);
    // Two matches are as useless as none, because nothing tells which id belongs to this upload.
    if (ids.size() != 1 || ids[0].size() != 1) return std::nullopt;
    return ids[0][0];
}

std::string show_log_info(const std::optional<lua::LogInfo>& info) {
    if (!info) return "LogInfo: Nothing";
    return "LogInfo: Just (" + std::to_string(info->player_id) + "," + show_string(info->character_name) + "," +
           std::to_string(info->ascension_number) + "," + show_string(kMaskedValue) + ")";
}

std::string upload_parsed_log(const std::string& db_path, const std::string& stem) {
    lua::ParsedLog parsed;
    {
        SqliteDb db = open_db_path(db_path);
        parsed = lua::parse_log_with_script(db.get());
    }
    console_line(show_log_info(parsed.info));
    if (!parsed.info) return "Log parsing error: No ascension turns found";
    // Kept before the upload, so the parse is not lost when the service cannot be reached.
    write_file_via_temp(kParsedLogPrefix + stem + kParsedLogSuffix, ".", parsed.json, false);

    // Read once, so the post and both links use the same server.
    const std::string base = log_upload_base();
    std::string reply = post_url(version_id(), mkuri(base + "/grumvale/ascension-log"), upload_form(*parsed.info, parsed.json));
    console_line("ret: " + reply);
    std::optional<std::string> id = log_id_in_reply(reply);
    if (!id) return "??? Failed to upload parsed log ???";
    const std::string view = base + "/brask/viewlog?logid=" + *id;
    const std::string forum = base + "/brask/viewlog-forumpost?logid=" + *id;
    return "<html><body><p>Log uploaded to server with ID: <tt>" + *id + "</tt></p><p>Link to view log: <a href=\"" +
           view + "\">" + view + "</a></p><p>View simplified log: <a href=\"" + forum +
           "\">BBCode formatted for forum posting</a></p></body></html>";
}

}  // namespace grumvale
