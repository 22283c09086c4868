# PaymentPlugin's signature check uses OpenSSL's MD5.
target_link_libraries(zizar_plugins PUBLIC OpenSSL::Crypto)
