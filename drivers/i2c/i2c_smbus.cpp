// SMBus transactions: the adapter's own form when it has one, otherwise
// one or two I2C messages with packet error checking.
#include <morvu/i2c.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

// Runs SMBus transactions for clients, from typed read and write helpers down to I2C messages. The
// helpers pack their value into an smbus_payload and go through i2c_smbus_xfer, which holds the
// bus segment lock around __i2c_smbus_xfer. That function prefers the adapter's own SMBus handler
// and falls back on messages built here. The payload carries data both ways; block forms keep the
// count in block[0] and the bytes from block[1] on. Code that already holds the lock must call
// __i2c_smbus_xfer directly.
int i2c_smbus_lock_for_transfer(i2c_adapter *adap);
int i2c_check_suspended(i2c_adapter *adap);

namespace {

// CRC-8, x^8 + x^2 + x + 1, most significant bit first.
u8 crc8_step(u8 crc)
{
    // The bit about to be shifted out decides whether the polynomial is folded in. 0x01 shifts
    // seven times to 0x80, and the eighth round turns it into 0x07.
    for (int i = 0; i < 8; i++)
        crc = (u8)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

} // namespace

// Continues a running CRC: start with 0 and pass the last result back in to span several messages.
// A count of 0 returns crc unchanged.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc8_step((u8)(crc ^ p[i]));
    return crc;
}

namespace {

// The checksum also covers the address byte, which is not in the buffer, so it is rebuilt here
// with the read bit lowest: address 0x50 gives 0xa0 for a write and 0xa1 for a read.
u8 msg_pec(u8 pec, const i2c_message *msg)
{
    u8 addr = (u8)((msg->address << 1) | (msg->flags & I2C_M_RD ? 1 : 0));
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buffer, msg->length);
}

// The buffer needs one spare byte past length. The sum is taken before length grows, so it does
// not cover its own slot.
void add_pec(i2c_message *msg)
{
    msg->buffer[msg->length] = msg_pec(0, msg);
    msg->length++;
}

// Cuts the received checksum off the message, then sums what is left. cpec is the sum of a
// preceding write message, or 0 when there was none.
int check_pec(u8 cpec, i2c_message *msg)
{
    u8 rpec = msg->buffer[--msg->length];
    cpec = msg_pec(cpec, msg);
    if (rpec != cpec)
        return -EBADMSG;
    return 0;
}

// A DMA-safe buffer for the message that carries a block; the on-stack
// one stays in use when memory is short.
void try_get_dmabuf(i2c_message *msg, u8 init_val)
{
    bool is_read = msg->flags & I2C_M_RD;
    // A read holds the count, the data and a checksum; a write also has the command byte in front,
    // hence one byte more.
    auto *buf = static_cast<u8 *>(kzalloc(I2C_SMBUS_BLOCK_MAX + (is_read ? 2 : 3), GFP_KERNEL));
    if (!buf)
        return;
    msg->buffer = buf;
    // The flag also tells the cleanup in xfer_emulated that this buffer came from the heap and
    // must be freed.
    msg->flags |= I2C_M_DMA_SAFE;
    buf[0] = init_val;
}

// Message 0 carries the command and any data written, message 1 the data read back; one-way forms
// use message 0 alone. The switch sets directions and lengths, then checksum bytes are accounted
// for, the transfer runs, and results are copied into data.
int xfer_emulated(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                  int size, smbus_payload *data)
{
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    i2c_message msg[2] = {
        {addr, flags, 1, msgbuf0},
        {addr, (u16)(flags | I2C_M_RD), 0, msgbuf1},
    };
    msgbuf0[0] = command;
    int status;

    switch (size) {
    case I2C_SMBUS_QUICK:
        // A quick command has no data bytes; the read/write bit sent with the address is all it
        // says.
        msg[0].length = 0;
        msg[0].flags = (u16)(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        // A byte read sends no command, so message 0 itself becomes the read and the answer
        // overwrites the command in msgbuf0[0]. For a byte write, the command is the data.
        if (read_write == I2C_SMBUS_READ) {
            msg[0].flags = (u16)(I2C_M_RD | flags);
            nmsgs = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].length = 1;
        } else {
            msg[0].length = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].length = 2;
        } else {
            msg[0].length = 3;
            // The low byte goes first: 0x1234 is sent as 0x34, 0x12.
            msgbuf0[1] = (u8)(data->word & 0xff);
            msgbuf0[2] = (u8)(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        // A process call always ends in a read, whatever the caller passed; without this the reply
        // would not be copied out below.
        read_write = I2C_SMBUS_READ;
        msg[0].length = 3;
        msg[1].length = 2;
        msgbuf0[1] = (u8)(data->word & 0xff);
        msgbuf0[2] = (u8)(data->word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].length = 1; // the count byte; the driver adds the rest
            try_get_dmabuf(&msg[1], 0);
        } else {
            // Command, count and data: a count of 4 gives length 6. At the largest count the
            // buffer still has one byte left for the checksum.
            msg[0].length = (u16)(data->block[0] + 2);
            if (msg[0].length > I2C_SMBUS_BLOCK_MAX + 2) {
                dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            // May replace msg[0].buffer, so it has to run before the copy. The copy starts at
            // data->block itself and so includes the count byte.
            try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buffer + 1, data->block, msg[0].length - 1u);
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        nmsgs = 2;
        read_write = I2C_SMBUS_READ;
        msg[0].length = (u16)(data->block[0] + 2);
        if (msg[0].length > I2C_SMBUS_BLOCK_MAX + 2) {
            dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        try_get_dmabuf(&msg[0], command);
        memcpy(msg[0].buffer + 1, data->block, msg[0].length - 1u);
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].length = 1;
        try_get_dmabuf(&msg[1], 0);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // Checked for reads too, since there block[0] is the length the caller asks for.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adap->dev, "Invalid block %s size %d\n",
                    read_write == I2C_SMBUS_READ ? "read" : "write", data->block[0]);
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            msg[1].length = data->block[0];
            try_get_dmabuf(&msg[1], 0);
        } else {
            // Here the count is not sent: a block[0] of 4 gives length 5, the command and four
            // data bytes.
            msg[0].length = (u16)(data->block[0] + 1);
            try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buffer + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_err(&adap->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }

    bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK &&
               size != I2C_SMBUS_I2C_BLOCK_DATA;
    if (pec) {
        // A lone write gets its checksum appended. With a write followed by a read, one checksum
        // from the device covers both messages, so the sum of the write is kept to seed check_pec.
        if (!(msg[0].flags & I2C_M_RD)) {
            if (nmsgs == 1)
                add_pec(&msg[0]);
            else
                partial_pec = msg_pec(0, &msg[0]);
        }
        // Makes room for the checksum byte from the device. A word read asks for 3 bytes, and
        // check_pec cuts the length back to 2.
        if (msg[nmsgs - 1].flags & I2C_M_RD)
            msg[nmsgs - 1].length++;
    }

    status = __i2c_transfer(adap, msg, nmsgs);
    if (status < 0)
        goto cleanup;
    // Fewer messages than requested means the transaction stopped part way, which counts as an
    // error.
    if (status != nmsgs) {
        status = -EIO;
        goto cleanup;
    }
    status = 0;

    if (pec && (msg[nmsgs - 1].flags & I2C_M_RD)) {
        // Runs before any result is copied, so data that fails the checksum does not reach the
        // caller.
        status = check_pec(partial_pec, &msg[nmsgs - 1]);
        if (status < 0)
            goto cleanup;
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = msgbuf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            memcpy(data->block + 1, msg[1].buffer, data->block[0]);
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The device chose this count, so it is checked before it serves as a copy length.
            if (msg[1].buffer[0] > I2C_SMBUS_BLOCK_MAX) {
                dev_err(&adap->dev, "Invalid block size returned: %d\n", msg[1].buffer[0]);
                status = -EPROTO;
                goto cleanup;
            }
            // One byte more than the count, because the count itself goes into block[0].
            memcpy(data->block, msg[1].buffer, msg[1].buffer[0] + 1u);
            break;
        default:
            break;
        }
    }

// Results must be copied out before this point. The error returns in the switch above can skip it,
// as they come before any heap buffer is allocated.
cleanup:
    if (msg[0].flags & I2C_M_DMA_SAFE)
        kfree(msg[0].buffer);
    if (msg[1].flags & I2C_M_DMA_SAFE)
        kfree(msg[1].buffer);
    return status;
}

} // namespace

int __i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                     int size, smbus_payload *data)
{
    int res = i2c_check_suspended(adap);
    if (res)
        return res;

    // These flags are copied into the messages later, where a leftover client bit such as
    // I2C_CLIENT_WAKE could be taken for a message flag.
    flags &= I2C_M_TEN | I2C_CLIENT_PEC | 0x9000;

    const i2c_algorithm *algo = adap->algorithm;
    auto *xfer = algo->smbus_transfer;
    // In atomic mode an atomic SMBus handler comes first. With just an atomic I2C handler, xfer
    // becomes null so that the emulation reaches it; with neither, the normal handler stays in
    // use.
    if (i2c_in_atomic_xfer_mode()) {
        if (algo->smbus_transfer_atomic)
            xfer = algo->smbus_transfer_atomic;
        else if (algo->transfer_atomic)
            xfer = nullptr;
    }

    if (xfer) {
        u32 orig_jiffies = jiffies;
        res = 0;
        // The adapter's retries are extra attempts: 3 allows four calls. Only -EAGAIN is repeated,
        // and the timeout, counted from the first call, can end the loop sooner.
        for (int tries = 0; tries <= adap->retries; tries++) {
            res = xfer(adap, addr, flags, read_write, command, size, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + (u32)adap->timeout))
                break;
        }
        // -EOPNOTSUPP leads on to emulation if the adapter can transfer plain messages; every
        // other result is final.
        if (res != -EOPNOTSUPP || !algo->transfer)
            return res;
    }
    return xfer_emulated(adap, addr, flags, read_write, command, size, data);
}

int i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                   int size, smbus_payload *data)
{
    int res = i2c_smbus_lock_for_transfer(adap);
    if (res)
        return res;
    res = __i2c_smbus_xfer(adap, addr, flags, read_write, command, size, data);
    i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
    return res;
}

namespace {

s32 client_xfer(const i2c_client *client, char rw, u8 command, int size, smbus_payload *data)
{
    return i2c_smbus_xfer(client->adapter, client->address, client->flags, rw, command, size, data);
}

} // namespace

s32 i2c_smbus_read_byte(const i2c_client *client)
{
    smbus_payload data;
    int status = client_xfer(client, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
    // The byte is widened, so 0xff comes back as 255 and cannot be mistaken for a negative error.
    return status < 0 ? status : data.byte;
}

// The value travels in the command slot, so no payload is needed and data is null.
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value)
{
    return client_xfer(client, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}

s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command)
{
    smbus_payload data;
    int status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);
    return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value)
{
    smbus_payload data;
    data.byte = value;
    return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command)
{
    smbus_payload data;
    int status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value)
{
    smbus_payload data;
    data.word = value;
    return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}

// The device decides the count, so values needs room for I2C_SMBUS_BLOCK_MAX bytes. Returns the
// number of bytes copied.
s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values)
{
    smbus_payload data;
    int status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BLOCK_DATA, &data);
    if (status)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values)
{
    smbus_payload data;
    // A longer block is cut to the maximum without an error.
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values)
{
    smbus_payload data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    // The caller sets the read length, and block[0] carries it down to the transfer.
    data.block[0] = length;
    int status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length,
                                   const u8 *values)
{
    smbus_payload data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(data.block + 1, values, length);
    return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

// Without native block reads, the bytes are gathered by word and byte reads at rising command
// codes. Length 5 from 0x10 becomes words at 0x10 and 0x12 and a byte at 0x14. The bus lock is
// released between these reads, so other transfers may come in between, and an error can leave
// values partly filled.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length,
                                              u8 *values)
{
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return i2c_smbus_read_i2c_block_data(client, command, length, values);
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA))
        return -EOPNOTSUPP;

    u8 i = 0;
    if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
        while (i + 2 <= length) {
            s32 status = i2c_smbus_read_word_data(client, (u8)(command + i));
            if (status < 0)
                return status;
            // The word arrived low byte first, so its low half belongs to the lower command code.
            values[i] = (u8)(status & 0xff);
            values[i + 1] = (u8)(status >> 8);
            i += 2;
        }
    }
    // Reads the odd last byte after the words, or the whole range when the adapter has no word
    // reads.
    while (i < length) {
        s32 status = i2c_smbus_read_byte_data(client, (u8)(command + i));
        if (status < 0)
            return status;
        values[i] = (u8)status;
        i++;
    }
    return i;
}

// The setup pointer is passed on as board data and may be null, as it is for an adapter set up
// from the device tree.
i2c_client *i2c_new_smbus_alert_device(i2c_adapter *adapter, void *setup)
{
    i2c_client_spec spec = {};
    strlcpy(spec.type, "smbus_alert", sizeof(spec.type));
    spec.address = 0x0c;
    spec.board_data = setup;
    return i2c_new_client_device(adapter, &spec);
}
