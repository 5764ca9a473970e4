// Tests that compress: the crypto API as the crypto tests run it, with the
// UBIFS compressors set up for the test and released after it (the crypto
// fixture then checks that every reference came back).
#pragma once
#include "crypto/crypto_pages.h"
#include "../../../../fs/ubifs/ubifs.h"

class UbifsCrypto : public CryptoPages {
protected:
    void SetUp() override
    {
        CryptoPages::SetUp();
        ASSERT_EQ(ubifs_compressors_setup(), 0);
    }
    void TearDown() override
    {
        ubifs_compressors_release();
        CryptoPages::TearDown();
    }
};
