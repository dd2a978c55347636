/*
 * Gives each download its own ingest and one common policy, whose cancel flag becomes this
 * object's own.
 */
#include "fetch/NetworkFetch.h"

NetworkFetches::NetworkFetches(Store& store, FetchPolicy policy)
    : m_store(store)
    , m_policy(std::move(policy))
{
    m_policy.cancel = &m_cancel;
}

Fetched NetworkFetches::fetch(const std::string& address) const
{
    Fetched fetched;
    fetched.image = m_store.begin();
    fetched.failure = fetchInto(address, *fetched.image, m_policy);
    return fetched;
}
