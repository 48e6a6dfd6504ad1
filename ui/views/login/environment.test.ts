import { describe, expect, it } from 'vitest';
import { DEVELOPMENT_API_BASE_URL, PRODUCTION_API_BASE_URL } from '../../foundation/apiConfig';
import { apiBaseUrlOf, environmentOf } from './environment';

describe('environment of an API base URL', () => {
  it.each([
    ['http://127.0.0.1:8000/api/v1', 'local'],
    ['http://localhost:8000/api/v1', 'local'],
    [DEVELOPMENT_API_BASE_URL, 'dev'],
    [PRODUCTION_API_BASE_URL, 'live'],
    ['https://other.example/api/v1', 'live'],
    ['', 'live'],
    [null, 'live'],
  ])('%s → %s', (url, environment) => {
    expect(environmentOf(url)).toBe(environment);
  });

  it('each environment has its base URL', () => {
    expect(apiBaseUrlOf('local')).toBe('http://127.0.0.1:8000/api/v1');
    expect(apiBaseUrlOf('dev')).toBe(DEVELOPMENT_API_BASE_URL);
    expect(apiBaseUrlOf('live')).toBe(PRODUCTION_API_BASE_URL);
    expect(environmentOf(apiBaseUrlOf('dev'))).toBe('dev');
    expect(environmentOf(apiBaseUrlOf('live'))).toBe('live');
  });
});
