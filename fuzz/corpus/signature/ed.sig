untrusted comment: signature from the fuzz key
RWRld2Z1enprMf+R/Z+da5Dds5zskUNVc1kVsS4r/DKX/xYfOqzhPgIx1y0r5wVxuRj635gr4oD5mxo7i/sYe2R77wjIXxQ6BAY=
trusted comment: timestamp:1700000000	file:p	version:1.0.0
LWz55CAdch50eSFLX+c1Pm2rawI/ipKrO6+h50aYE56cT6BoSaT7b1etAwmYy45KUbCma7ApHF7f3STytmkCAg==
