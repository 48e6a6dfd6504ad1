import { describe, expect, it } from 'vitest';
import { HttpError } from '../../foundation/http';
import { loginErrorField, loginFailureMessage, validateEmail, validatePassword } from './loginForm';

describe('email validation', () => {
  it.each([
    ['', 'submit', 'Email is required.'],
    ['', 'blur', ''],
    ['', 'change', ''],
    ['ana@example.com', 'submit', ''],
    ['a@b.c', 'blur', ''],
    ['ana@example', 'blur', 'Please enter a valid email address.'],
    ['ana@example', 'submit', 'Please enter a valid email address.'],
    ['anaexample.com', 'blur', 'Please enter a valid email address.'],
    ['@example.com', 'blur', 'Please enter a valid email address.'],
    ['ana@.com', 'blur', 'Please enter a valid email address.'],
    ['ana@example.', 'blur', 'Please enter a valid email address.'],
    ['ana @example.com', 'blur', 'Please enter a valid email address.'],
    [' ana@example.com', 'blur', 'Please enter a valid email address.'],
    ['ana@ex@ample.com', 'blur', 'Please enter a valid email address.'],
    ['ana@mail.example.co.uk', 'blur', ''],
  ] as const)('%j (%s) → %j', (value, mode, message) => {
    expect(validateEmail(value, mode)).toBe(message);
  });
});

describe('password validation', () => {
  it.each([
    ['', 'submit', 'Password is required.'],
    ['', 'blur', ''],
    ['', 'change', ''],
    [' ', 'submit', ''],
    ['velmora-demo', 'submit', ''],
  ] as const)('%j (%s) → %j', (value, mode, message) => {
    expect(validatePassword(value, mode)).toBe(message);
  });
});

describe('where a failed sign-in is shown', () => {
  it.each([
    ['The provided credentials are incorrect.', 'password'],
    ['Wrong PASSWORD', 'password'],
    ['Incorrect e-mail or user', 'password'],
    ['Email not verified', 'email'],
    ['User not found', 'email'],
    ['Account not found', 'email'],
    ['The email field must be a valid email address. (and 1 more error)', 'email'],
    ['Network error', 'password'],
    ['Request timeout', 'password'],
    ['HTTP error 500', 'password'],
    ['Login failed', 'password'],
  ] as const)('%j → under the %s', (message, field) => {
    expect(loginErrorField(message)).toBe(field);
  });

  it('uses the failure message, else "Login failed"', () => {
    expect(loginFailureMessage(new HttpError('The provided credentials are incorrect.', 422))).toBe(
      'The provided credentials are incorrect.',
    );
    expect(loginFailureMessage(new Error(''))).toBe('Login failed');
    expect(loginFailureMessage(undefined)).toBe('Login failed');
    expect(loginFailureMessage({ status: 500 })).toBe('Login failed');
  });
});
