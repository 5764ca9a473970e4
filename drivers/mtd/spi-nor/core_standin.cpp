// Stand-in for the SPI-NOR core until the SPI bus it talks through exists.
// Only the host-controller road works; on the spi-mem road every transfer
// is refused.
#include <morvu/mtd/spi-nor.h>
#include <morvu/errno.h>

ssize_t spi_nor_read_chunk(spi_nor_device *nor, loff_t from, size_t len, u8 *buf)
{
    if (nor->spimem || !nor->host_ops || !nor->host_ops->read)
        return -EOPNOTSUPP;
    return nor->host_ops->read(nor, from, len, buf);
}

int spi_nor_quad_enable_sr2_bit1(spi_nor_device *) { return -EOPNOTSUPP; }

int spi_nor_quad_enable_sr1_bit6(spi_nor_device *) { return -EOPNOTSUPP; }

int spi_nor_quad_enable_sr2_bit7(spi_nor_device *) { return -EOPNOTSUPP; }
