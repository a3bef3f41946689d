/*
 * Translates between typed mining messages and frames. Each message but OtherMessage has a write
 * overload and a read function that go through its fields in the same order, and a row in kinds
 * that ties type byte, name, channel flag and reader together. encode_message visits the variant
 * to pick the writer and finds the row from the variant's index; decode_message finds the row from
 * the frame's type byte, calls its reader and asks for problems once, at the end.
 */
#include "sv2/mining_messages.h"

#include <cassert>
#include <iterator>

#include "sv2/wire.h"

namespace sv2 {

namespace {

// The order of the calls is the wire layout, and no field names go to the writer. A change here
// must be made in read_setup_connection too, and the same holds for each later pair.
void write(WireWriter& w, const SetupConnection& m) {
    w.u8(m.protocol);
    w.u16(m.min_version);
    w.u16(m.max_version);
    w.u32(m.flags);
    w.str0_255(m.endpoint_host);
    w.u16(m.endpoint_port);
    w.str0_255(m.vendor);
    w.str0_255(m.hardware_version);
    w.str0_255(m.firmware);
    w.str0_255(m.device_id);
}

void write(WireWriter& w, const SetupConnectionSuccess& m) {
    w.u16(m.used_version);
    w.u32(m.flags);
}

void write(WireWriter& w, const SetupConnectionError& m) {
    w.u32(m.flags);
    w.str0_255(m.error_code);
}

void write(WireWriter& w, const Reconnect& m) {
    w.str0_255(m.new_host);
    w.u16(m.new_port);
}

void write(WireWriter& w, const OpenStandardMiningChannel& m) {
    w.u32(m.request_id);
    w.str0_255(m.user_identity);
    w.f32(m.nominal_hash_rate);
    w.u256(m.max_target);
}

void write(WireWriter& w, const OpenStandardMiningChannelSuccess& m) {
    w.u32(m.request_id);
    w.u32(m.channel_id);
    w.u256(m.target);
    // Up to 32 bytes, unlike the targets, which are a fixed 32, so its length can differ from one
    // message to the next.
    w.b0_32(m.extranonce_prefix);
    w.u32(m.group_channel_id);
}

void write(WireWriter& w, const OpenMiningChannelError& m) {
    w.u32(m.request_id);
    w.str0_255(m.error_code);
}

void write(WireWriter& w, const NewMiningJob& m) {
    w.u32(m.channel_id);
    w.u32(m.job_id);
    // An absent min_ntime must stay distinguishable from 0, because absence is what makes this a
    // future job.
    w.option_u32(m.min_ntime);
    w.u32(m.version);
    w.u256(m.merkle_root);
}

void write(WireWriter& w, const UpdateChannel& m) {
    w.u32(m.channel_id);
    w.f32(m.nominal_hash_rate);
    w.u256(m.maximum_target);
}

void write(WireWriter& w, const UpdateChannelError& m) {
    w.u32(m.channel_id);
    w.str0_255(m.error_code);
}

void write(WireWriter& w, const CloseChannel& m) {
    w.u32(m.channel_id);
    w.str0_255(m.reason_code);
}

void write(WireWriter& w, const SubmitSharesStandard& m) {
    w.u32(m.channel_id);
    w.u32(m.sequence_number);
    w.u32(m.job_id);
    // MiningSession::submit fills this struct by position, with nonce before ntime and version, so
    // reordering its members would silently swap values of the same type.
    w.u32(m.nonce);
    w.u32(m.ntime);
    w.u32(m.version);
}

void write(WireWriter& w, const SubmitSharesSuccess& m) {
    w.u32(m.channel_id);
    w.u32(m.last_sequence_number);
    w.u32(m.new_submits_accepted_count);
    w.u64(m.new_shares_sum);
}

void write(WireWriter& w, const SubmitSharesError& m) {
    w.u32(m.channel_id);
    w.u32(m.sequence_number);
    w.str0_255(m.error_code);
}

void write(WireWriter& w, const SetNewPrevHash& m) {
    w.u32(m.channel_id);
    w.u32(m.job_id);
    w.u256(m.prev_hash);
    w.u32(m.min_ntime);
    w.u32(m.nbits);
}

void write(WireWriter& w, const SetTarget& m) {
    w.u32(m.channel_id);
    w.u256(m.maximum_target);
}

// Needed so that std::visit finds an overload for each alternative. encode_message writes before
// it looks up the type, so this assertion is the first to stop such a message.
void write(WireWriter&, const OtherMessage&) { assert(!"an undecoded message is never sent"); }

// Readers return no error themselves: decode_message asks the WireReader through finish
// afterwards, and the name passed with each field lets the error line say which one was bad.
Message read_setup_connection(WireReader& r) {
    SetupConnection m;
    m.protocol = r.u8("protocol");
    m.min_version = r.u16("min_version");
    m.max_version = r.u16("max_version");
    m.flags = r.u32("flags");
    m.endpoint_host = r.str0_255("endpoint_host");
    m.endpoint_port = r.u16("endpoint_port");
    m.vendor = r.str0_255("vendor");
    m.hardware_version = r.str0_255("hardware_version");
    m.firmware = r.str0_255("firmware");
    m.device_id = r.str0_255("device_id");
    return m;
}

Message read_setup_connection_success(WireReader& r) {
    SetupConnectionSuccess m;
    m.used_version = r.u16("used_version");
    m.flags = r.u32("flags");
    return m;
}

Message read_setup_connection_error(WireReader& r) {
    SetupConnectionError m;
    m.flags = r.u32("flags");
    // Error and reason codes are read with code_text, although they are written with str0_255 like
    // the other strings; the session copies them into its event texts.
    m.error_code = r.code_text("error_code");
    return m;
}

Message read_reconnect(WireReader& r) {
    Reconnect m;
    m.new_host = r.str0_255("new_host");
    m.new_port = r.u16("new_port");
    return m;
}

Message read_open_standard_mining_channel(WireReader& r) {
    OpenStandardMiningChannel m;
    m.request_id = r.u32("request_id");
    m.user_identity = r.str0_255("user_identity");
    m.nominal_hash_rate = r.f32("nominal_hash_rate");
    m.max_target = r.u256("max_target");
    return m;
}

Message read_open_standard_mining_channel_success(WireReader& r) {
    OpenStandardMiningChannelSuccess m;
    m.request_id = r.u32("request_id");
    m.channel_id = r.u32("channel_id");
    m.target = r.u256("target");
    m.extranonce_prefix = r.b0_32("extranonce_prefix");
    m.group_channel_id = r.u32("group_channel_id");
    return m;
}

Message read_open_mining_channel_error(WireReader& r) {
    OpenMiningChannelError m;
    m.request_id = r.u32("request_id");
    m.error_code = r.code_text("error_code");
    return m;
}

Message read_new_mining_job(WireReader& r) {
    NewMiningJob m;
    m.channel_id = r.u32("channel_id");
    m.job_id = r.u32("job_id");
    // Empty for a future job, which MiningSession keeps aside until a SetNewPrevHash names it.
    m.min_ntime = r.option_u32("min_ntime");
    m.version = r.u32("version");
    m.merkle_root = r.u256("merkle_root");
    return m;
}

Message read_update_channel(WireReader& r) {
    UpdateChannel m;
    m.channel_id = r.u32("channel_id");
    m.nominal_hash_rate = r.f32("nominal_hash_rate");
    m.maximum_target = r.u256("maximum_target");
    return m;
}

Message read_update_channel_error(WireReader& r) {
    UpdateChannelError m;
    m.channel_id = r.u32("channel_id");
    m.error_code = r.code_text("error_code");
    return m;
}

Message read_close_channel(WireReader& r) {
    CloseChannel m;
    m.channel_id = r.u32("channel_id");
    m.reason_code = r.code_text("reason_code");
    return m;
}

Message read_submit_shares_standard(WireReader& r) {
    SubmitSharesStandard m;
    m.channel_id = r.u32("channel_id");
    m.sequence_number = r.u32("sequence_number");
    m.job_id = r.u32("job_id");
    m.nonce = r.u32("nonce");
    m.ntime = r.u32("ntime");
    m.version = r.u32("version");
    return m;
}

Message read_submit_shares_success(WireReader& r) {
    SubmitSharesSuccess m;
    m.channel_id = r.u32("channel_id");
    m.last_sequence_number = r.u32("last_sequence_number");
    m.new_submits_accepted_count = r.u32("new_submits_accepted_count");
    m.new_shares_sum = r.u64("new_shares_sum");
    return m;
}

Message read_submit_shares_error(WireReader& r) {
    SubmitSharesError m;
    m.channel_id = r.u32("channel_id");
    m.sequence_number = r.u32("sequence_number");
    m.error_code = r.code_text("error_code");
    return m;
}

Message read_set_new_prev_hash(WireReader& r) {
    SetNewPrevHash m;
    m.channel_id = r.u32("channel_id");
    m.job_id = r.u32("job_id");
    m.prev_hash = r.u256("prev_hash");
    m.min_ntime = r.u32("min_ntime");
    m.nbits = r.u32("nbits");
    return m;
}

Message read_set_target(WireReader& r) {
    SetTarget m;
    m.channel_id = r.u32("channel_id");
    m.maximum_target = r.u256("maximum_target");
    return m;
}

// One row per decodable message. for_channel decides whether encode_message sets the channel bit,
// and read turns a payload into the matching variant alternative.
struct Kind {
    uint8_t type;
    const char* name;
    bool for_channel;
    Message (*read)(WireReader&);
};

// Rows follow the order of Message's alternatives, because type_of uses the variant index as the
// row number: NewMiningJob is alternative 7 and so row 7. The type bytes have gaps, so they cannot
// serve as indexes.
constexpr Kind kinds[] = {
    {message_type::setup_connection, "SetupConnection", false, read_setup_connection},
    {message_type::setup_connection_success, "SetupConnection.Success", false, read_setup_connection_success},
    {message_type::setup_connection_error, "SetupConnection.Error", false, read_setup_connection_error},
    {message_type::reconnect, "Reconnect", false, read_reconnect},
    {message_type::open_standard_mining_channel, "OpenStandardMiningChannel", false,
     read_open_standard_mining_channel},
    {message_type::open_standard_mining_channel_success, "OpenStandardMiningChannel.Success", false,
     read_open_standard_mining_channel_success},
    {message_type::open_mining_channel_error, "OpenMiningChannel.Error", false, read_open_mining_channel_error},
    {message_type::new_mining_job, "NewMiningJob", true, read_new_mining_job},
    {message_type::update_channel, "UpdateChannel", true, read_update_channel},
    {message_type::update_channel_error, "UpdateChannel.Error", true, read_update_channel_error},
    {message_type::close_channel, "CloseChannel", true, read_close_channel},
    {message_type::submit_shares_standard, "SubmitSharesStandard", true, read_submit_shares_standard},
    {message_type::submit_shares_success, "SubmitShares.Success", true, read_submit_shares_success},
    {message_type::submit_shares_error, "SubmitShares.Error", true, read_submit_shares_error},
    {message_type::set_new_prev_hash, "SetNewPrevHash", true, read_set_new_prev_hash},
    {message_type::set_target, "SetTarget", true, read_set_target},
};

// Compares the counts only, 17 alternatives against 16 rows; two rows in the wrong order would
// still compile and send one message under the other's type.
static_assert(std::variant_size_v<Message> == std::size(kinds) + 1, "one kind per message, then OtherMessage");

const Kind* kind_of(uint8_t type) {
    // A byte in no row, such as 0x03, ends in nullptr. encode_message need not test for that,
    // since its byte comes from the table itself.
    for (const Kind& kind : kinds)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

// The variant's alternatives are in the order of kinds[].
uint8_t type_of(const Message& message) {
    // OtherMessage is the last alternative, index 16, and has no row.
    assert(message.index() < std::size(kinds));
    return kinds[message.index()].type;
}

}  // namespace

const char* message_name(uint8_t type) {
    const Kind* kind = kind_of(type);
    return kind ? kind->name : "an unknown message";
}

Frame encode_message(const Message& message) {
    WireWriter writer;
    std::visit([&writer](const auto& m) { write(writer, m); }, message);
    const Kind* kind = kind_of(type_of(message));
    // A NewMiningJob goes out with extension type 0x8000 and message type 0x15; a SetupConnection
    // has 0 for both.
    return Frame{uint16_t(kind->for_channel ? channel_message_bit : 0), kind->type, writer.take()};
}

DecodedMessage decode_message(const Frame& frame) {
    // The mask removes the channel bit before the comparison, so 0x0000 and 0x8000 both reach the
    // table, while extension 0x0001 or an unknown type byte gives an OtherMessage rather than an
    // error.
    const Kind* kind = (frame.extension_type & ~channel_message_bit) == 0 ? kind_of(frame.message_type) : nullptr;
    if (!kind)
        return {OtherMessage{frame.extension_type, frame.message_type}, ""};
    WireReader reader(frame.payload);
    Message message = kind->read(reader);
    const std::string problem = reader.finish();
    // The reader returns a message even for a bad payload, so it is dropped here; the result holds
    // a message exactly when error is empty.
    if (!problem.empty())
        return {std::nullopt, std::string(kind->name) + ": " + problem};
    return {std::move(message), ""};
}

}  // namespace sv2
